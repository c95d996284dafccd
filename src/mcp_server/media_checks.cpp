/*
 * Turns a media report and a trial remux into messages that say why a dubbing cannot go ahead, or
 * into none when it can. The input check needs only the report. The output check also runs a
 * trial, which can fail by itself, so its result keeps such an error apart from a problem it
 * found.
 */
#include "mcp_server/media_checks.h"

#include <fmt/format.h>

#include "common/text.h"
#include "pipeline/ffmpeg.h"

namespace tovu::mcp_server {
namespace {

namespace fs = std::filesystem;

std::string text(const fs::path& p) { return utf8_lossy(p.string()); }

// Matroska takes nearly every video codec as it is.
std::string roomier_format(const fs::path& output) {
  // An output already ending in .mkv gets no hint, as that would suggest the format that just
  // failed.
  return pipeline::lower_extension(output) == "mkv" ? std::string()
                                                    : "; choose an output_path ending in .mkv";
}

}  // namespace

std::optional<std::string> input_media_problem(const pipeline::MediaReport& media,
                                               const fs::path& input) {
  if (!media.readable) {
    return "the input is not a video or sound file that can be read: " + text(input) + " (" +
           media.reason + ")";
  }
  // Comes after the readability check, so an unreadable file is reported with its reason and not
  // as one without sound.
  if (media.of_kind("Audio").empty()) return "the input has no sound track: " + text(input);
  return std::nullopt;
}

Result<std::optional<std::string>> video_output_problem(const fs::path& ffmpeg,
                                                        const fs::path& input,
                                                        const fs::path& output,
                                                        const fs::path& scratch_dir,
                                                        const pipeline::MediaReport& media) {
  using Problem = std::optional<std::string>;
  const std::string ext = pipeline::lower_extension(output);
  // Without an extension there is no format to try, so the trial is skipped and the input's own
  // extension is suggested, such as .mp4 for talk.mp4.
  if (ext.empty()) {
    return Problem(fmt::format(
        "the output has no file extension to choose its format by: {}; end output_path in .{}",
        text(output), pipeline::lower_extension(input)));
  }
  TOVU_ASSIGN(pipeline::RemuxTrial trial,
              pipeline::remux_trial(ffmpeg, input, output, scratch_dir));
  switch (trial) {
    case pipeline::RemuxTrial::kWritable:
      return Problem();
    case pipeline::RemuxTrial::kUnknownFormat:
      return Problem(fmt::format("no output format is known by the extension .{}: {}{}", ext,
                                 text(output), roomier_format(output)));
    case pipeline::RemuxTrial::kRefused:
      break;
  }
  const std::vector<const pipeline::MediaStream*> video = media.of_kind("Video");
  // With no video stream in the report the refusal is put down to the sound; otherwise the message
  // names the codec of the first video stream, even if there are several.
  if (video.empty()) {
    return Problem(fmt::format("a .{} file cannot carry the dubbed sound of this input: {}{}", ext,
                               text(output), roomier_format(output)));
  }
  return Problem(fmt::format(
      "a .{} file cannot carry this input's {} video without re-encoding it, and the video is "
      "copied as it is: {}{}",
      ext, video.front()->codec, text(output), roomier_format(output)));
}

std::string dubbed_track_name(const pipeline::MediaReport& media) {
  const std::vector<const pipeline::MediaStream*> tracks = media.of_kind("Audio");
  for (size_t i = 0; i < tracks.size(); ++i) {
    // The match is by stream index but the name counts sound tracks: with sound at indexes 1 and
    // 2, a chosen stream 2 becomes "sound track 2", and with sound at 3 alone, stream 3 becomes
    // "sound track 1".
    if (!media.sound_stream || tracks[i]->index != *media.sound_stream) continue;
    std::string details = tracks[i]->language;
    if (!tracks[i]->title.empty()) {
      // The comma is needed only after a language; a title alone gives ("Commentary").
      details += (details.empty() ? "\"" : ", \"") + tracks[i]->title + "\"";
    }
    return fmt::format("sound track {}{}", i + 1, details.empty() ? "" : " (" + details + ")");
  }
  // Reached when no stream was chosen or the chosen one is not among the sound tracks.
  return "the default sound track";
}

}  // namespace tovu::mcp_server
