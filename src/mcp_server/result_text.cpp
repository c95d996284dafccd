/*
 * Builds the message for a finished dub: a fixed opening with the counts and paths, then a note
 * for each condition in the summary that applies. Each note brings its own leading line break, so
 * the text never ends in one.
 */
#include "mcp_server/result_text.h"

#include <fmt/format.h>

#include "common/text.h"

namespace tovu::mcp_server {

std::string result_text(const DubSummary& s) {
  // Paths may hold bytes that are not UTF-8, so each is converted before it joins the text.
  auto text = [](const std::filesystem::path& p) { return utf8_lossy(p.string()); };
  std::string out = fmt::format(
      "Dubbed {} lines of speech into {}. Wrote:\n{}\nSubtitles: {} and {}", s.utterances,
      s.language, text(s.output), text(s.srt_translated), text(s.srt_original));
  if (s.kept_original > 0) {
    out += fmt::format(
        "\nNote: {} line(s) were kept in the original language because a reliable translation "
        "could not be produced.",
        s.kept_original);
  }
  if (s.overflows > 0) {
    out +=
        fmt::format("\nNote: {} line(s) are spoken fast and may run slightly long.", s.overflows);
  }
  // Two tracks give "the other is"; three give "the other 2 are", the dubbed one being left out of
  // the count.
  if (s.sound_tracks > 1) {
    out += fmt::format(
        "\nNote: the input has {} sound tracks: {} was dubbed, and {} not in the output.",
        s.sound_tracks, s.dubbed_track,
        s.sound_tracks == 2 ? std::string("the other is")
                            : fmt::format("the other {} are", s.sound_tracks - 1));
  }
  if (s.kept_work_dir) {
    out += fmt::format(
        "\nNote: the subtitles could not all be copied next to the output; they are kept in {}",
        text(*s.kept_work_dir));
  }
  return out;
}

}  // namespace tovu::mcp_server
