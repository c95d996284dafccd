/*
 * Reads ffmpeg's text in one pass, line by line. Unindented lines set the current section, and
 * indented lines are interpreted by it: under the input they add streams and titles, under the
 * mapping they pick the sound stream. The mapping is looked up among the streams already
 * collected, so it relies on ffmpeg describing the input first.
 */
#include "pipeline/media_report.h"

#include <algorithm>
#include <charconv>

#include "common/text.h"

namespace tovu::pipeline {
namespace {

// The stream number after "Stream #0:" at the start of `line`, which then
// holds what follows it.
std::optional<int> take_stream_number(std::string_view& line) {
  constexpr std::string_view kPrefix = "Stream #0:";
  if (!line.starts_with(kPrefix)) return std::nullopt;
  line.remove_prefix(kPrefix.size());
  int index = 0;
  // Stops at the first character that is no digit, so "1[0x2](eng)" gives 1 and leaves
  // "[0x2](eng)" in `line`.
  auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), index);
  if (ec != std::errc()) return std::nullopt;
  line.remove_prefix(static_cast<size_t>(end - line.data()));
  return index;
}

// "Stream #0:1[0x2](eng): Audio: aac (LC), 44100 Hz, ..." ("[0x2]" and
// "(eng)" only where the container has them).
std::optional<MediaStream> parse_stream_line(std::string_view line) {
  MediaStream stream;
  std::optional<int> index = take_stream_number(line);
  if (!index) return std::nullopt;
  stream.index = *index;
  // Without a "]" the npos + 1 wraps to 0 and nothing is removed; the line then fails the ": "
  // check below.
  if (line.starts_with('[')) line.remove_prefix(std::min(line.size(), line.find(']') + 1));
  if (line.starts_with('(')) {
    const size_t close = line.find(')');
    if (close == std::string_view::npos) return std::nullopt;
    stream.language = line.substr(1, close - 1);
    // "und" is the standard code for an undetermined language, so it is treated like no language.
    if (stream.language == "und") stream.language.clear();
    line.remove_prefix(close + 1);
  }
  if (!line.starts_with(": ")) return std::nullopt;
  line.remove_prefix(2);
  const size_t colon = line.find(": ");
  if (colon == std::string_view::npos) return std::nullopt;
  stream.kind = line.substr(0, colon);
  line.remove_prefix(colon + 2);
  // The codec ends at the first space or comma: "aac (LC), 44100 Hz" gives "aac". With neither,
  // the whole rest is taken.
  stream.codec = line.substr(0, line.find_first_of(" ,"));
  return stream;
}

}  // namespace

std::vector<const MediaStream*> MediaReport::of_kind(std::string_view kind) const {
  std::vector<const MediaStream*> found;
  for (const MediaStream& s : streams) {
    // The pointers lead into `streams`, so they hold only while the report lives and that list is
    // not changed.
    if (s.kind == kind) found.push_back(&s);
  }
  return found;
}

MediaReport parse_media_report(std::string_view standard_error, std::string_view input_arg) {
  // The views below, `last_line` included, point into this string, so it has to outlive the loop.
  const std::string text = utf8_lossy(standard_error);
  enum class Section { kNone, kInput, kMapping, kOther } section = Section::kNone;
  MediaReport report;
  std::string_view last_line;
  std::string_view rest = text;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // A last line without a newline leaves `rest` empty, which ends the loop.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Has to be read before trimming removes the indentation.
    const bool indented = line.starts_with(' ');
    line = trim_white_space(line);
    if (line.empty()) continue;
    last_line = line;
    // "[mp3 @ 0x55d0] ..." notes from one part of ffmpeg may come anywhere.
    if (!indented && !line.starts_with('[')) {
      // A heading such as "Output #0" leads to kOther, which keeps the output's own "Stream" lines
      // out of the input's list.
      section = line.starts_with("Input #0") ? Section::kInput
                : line == "Stream mapping:"  ? Section::kMapping
                                             : Section::kOther;
      report.readable = report.readable || section == Section::kInput;
      continue;
    }
    // A bracketed note is skipped without ending the section it interrupts.
    if (!indented) continue;
    if (section == Section::kInput) {
      if (std::optional<MediaStream> stream = parse_stream_line(line)) {
        report.streams.push_back(std::move(*stream));
      } else if (!report.streams.empty() && line.starts_with("title ")) {
        // A stream's own metadata follows its line; the file's comes before any.
        const size_t colon = line.find(':');
        if (colon != std::string_view::npos && report.streams.back().title.empty()) {
          report.streams.back().title = trim_white_space(line.substr(colon + 1));
        }
      }
    } else if (section == Section::kMapping && !report.sound_stream) {
      // In "Stream #0:1 -> #0:0" the first number is the input's stream, the one wanted here. The
      // first mapped audio stream wins.
      std::optional<int> from = take_stream_number(line);
      for (const MediaStream& s : report.streams) {
        if (from && s.index == *from && s.kind == "Audio") report.sound_stream = s.index;
      }
    }
  }
  if (!report.readable) {
    // "talk.mp4: Invalid data found when processing input"
    const std::string prefix = std::string(input_arg) + ": ";
    // The last non-empty line is taken as ffmpeg's reason. The file name is cut off so that only
    // the words after it remain; with no output at all the reason stays empty.
    if (last_line.starts_with(prefix)) last_line.remove_prefix(prefix.size());
    report.reason = last_line;
  }
  return report;
}

}  // namespace tovu::pipeline
