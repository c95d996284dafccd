// The texts the tool writes: progress lines and the answer of a successful call.

#include <gtest/gtest.h>

#include "mcp_server/progress_line.h"
#include "mcp_server/result_text.h"

namespace tovu::mcp_server {
namespace {

using pipeline::Stage;

// Checks the whole line, tag and line end included, for each of the seven stages.
TEST(ProgressLine, NamesTheStageAndAWholePercentage) {
  struct Case {
    Stage stage;
    float fraction;
    const char* line;
  };
  // The odd fractions pin rounding to the nearest whole number: 2/3 gives 67 where cutting off
  // would give 66, 0.996 already reads 100% and 0.004 still reads 0%.
  for (const Case& c : {
           Case{Stage::Demux, 0.0f, "[tovu-mcp] Demux 0%\n"},
           Case{Stage::Separate, 1.0f, "[tovu-mcp] Separate 100%\n"},
           Case{Stage::Transcribe, 0.5f, "[tovu-mcp] Transcribe 50%\n"},
           Case{Stage::Translate, 1.0f / 3.0f, "[tovu-mcp] Translate 33%\n"},
           Case{Stage::Synthesize, 2.0f / 3.0f, "[tovu-mcp] Synthesize 67%\n"},
           Case{Stage::Mix, 0.996f, "[tovu-mcp] Mix 100%\n"},
           Case{Stage::Remux, 0.004f, "[tovu-mcp] Remux 0%\n"},
       }) {
    EXPECT_EQ(progress_line(c.stage, c.fraction), c.line);
  }
}

TEST(ResultText, ThreeLinesAndOneMorePerNote) {
  // Fields not named here keep their defaults, and those must add no note to the base text.
  DubSummary s{.utterances = 12,
               .language = "Spanish",
               .output = "/v/talk_dubbed_es.mkv",
               .srt_translated = "/v/talk.es.srt",
               .srt_original = "/v/talk.original.srt"};
  const std::string base =
      "Dubbed 12 lines of speech into Spanish. Wrote:\n/v/talk_dubbed_es.mkv\n"
      "Subtitles: /v/talk.es.srt and /v/talk.original.srt";
  EXPECT_EQ(result_text(s), base);

  // The same summary grows step by step, and each expected text is the one before plus its new
  // notes, so the order of the notes is fixed as well as their wording.
  s.kept_original = 2;
  s.overflows = 1;
  const std::string notes =
      base +
      "\nNote: 2 line(s) were kept in the original language because a reliable translation could "
      "not be produced.\nNote: 1 line(s) are spoken fast and may run slightly long.";
  EXPECT_EQ(result_text(s), notes);

  // The number of tracks left out is derived: 3 in the input less the dubbed one gives 2.
  s.sound_tracks = 3;
  s.dubbed_track = "sound track 2 (eng)";
  const std::string tracks =
      notes +
      "\nNote: the input has 3 sound tracks: sound track 2 (eng) was dubbed, and the other 2 are "
      "not in the output.";
  EXPECT_EQ(result_text(s), tracks);

  // Set only when a subtitle copy failed; this note comes after the others.
  s.kept_work_dir = "/run/user/0/quillmere-tovu-mcp-talk-es-0123456789ab";
  EXPECT_EQ(result_text(s), tracks +
                                "\nNote: the subtitles could not all be copied next to the "
                                "output; they are kept in "
                                "/run/user/0/quillmere-tovu-mcp-talk-es-0123456789ab");
}

}  // namespace
}  // namespace tovu::mcp_server
