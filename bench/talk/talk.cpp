/*
 * Builds repeatable benchmark talks by choosing sentences from fixed word lists by number, having
 * flite speak them one at a time, and joining the samples in memory before ffmpeg converts the
 * result to 16 kHz mono. The finished recording is then the input for the other two steps, which
 * put it into a demo video or mix it with the demo's background. Errors from the tools go back to
 * the caller as a Status.
 */
#include "talk.h"

#include <fmt/format.h>

#include <array>
#include <vector>

#include "audio/wav_reader.h"
#include "pipeline/ffmpeg.h"
#include "pipeline/wav_writer.h"
#include "platform/process.h"
#include "testing/demo_video.h"
#include "testing/temp_dir.h"

namespace tovu::bench {
namespace {

namespace fs = std::filesystem;

constexpr TalkWords kWords = {
    {"The old harbour", "Our small team", "A careful painter", "The city library", "Every baker",
     "The town council", "My neighbour", "The young pilot", "A quiet garden", "The school choir",
     "The mountain road", "Our kitchen table"},
    {"often waits for", "slowly builds", "carefully watches", "always remembers",
     "quietly prepares", "happily shares", "never forgets", "sometimes finds", "proudly shows",
     "gently brings back", "rarely talks about", "patiently follows"},
    {"the first light of the morning", "a long letter from an old friend",
     "the sound of rain on the windows", "a map of the northern islands",
     "the smell of fresh bread and coffee", "the stories of the people in the valley",
     "a bright red boat near the bridge", "the last train of the evening",
     "a small box of coloured pencils", "the music of the summer festival",
     "the names of the stars in winter", "a warm cup of tea after work"}};

constexpr char kFfmpeg[] = "ffmpeg";

std::string sentence(size_t i) {
  const auto [subject, verb, object] = sentence_parts(kWords, i);
  return fmt::format("{} {} {}.", subject, verb, object);
}

}  // namespace

// The subject changes with each sentence and the verb shifts by one more after every twelve, so a
// subject meets all twelve verbs within 144 sentences; sentence 144 repeats the subject and verb
// of sentence 0 with the next object. For i = 13 the indexes are 1, (1 + 65) % 12 = 6 and (0 + 91)
// % 12 = 7: "Our small team never forgets the last train of the evening."
std::array<std::string, 3> sentence_parts(const TalkWords& words, size_t i) {
  return {words.subjects[i % 12], words.verbs[(i / 12 + 5 * i) % 12],
          words.objects[(i / 144 + 7 * i) % 12]};
}

Status<> speak_talk(const fs::path& wav, double seconds, double pause) {
  testing::TempDir dir;
  std::vector<float> talk;
  uint32_t rate = 0;
  // The rate is unknown until the first sentence is read, which makes the target length 0 at the
  // start; without the `i == 0` case nothing would be spoken. The talk ends on a whole sentence,
  // so it can run past `seconds`.
  for (size_t i = 0; i == 0 || static_cast<double>(talk.size()) < seconds * rate; ++i) {
    const fs::path part = dir.path() / "sentence.wav";
    // Every round reuses this one file, so its samples must be read before the next sentence is
    // spoken.
    auto spoken = platform::run_process("flite", {"-voice", "slt", "-t", sentence(i), "-o", part});
    if (!spoken || spoken->exit_code != 0) return error_from_message("flite failed");
    TOVU_ASSIGN(audio::MonoBuffer said, audio::read_wav_first_channel(part));
    rate = said.sample_rate;
    if (i) talk.insert(talk.end(), static_cast<size_t>(pause * rate), 0.0f);
    talk.insert(talk.end(), said.samples.begin(), said.samples.end());
  }
  const fs::path raw = dir.path() / "talk.wav";
  TOVU_TRY(pipeline::write_wav_mono16(raw, rate, talk));
  return pipeline::run_ffmpeg(kFfmpeg,
                              {"-i", raw.string(), "-ar", "16000", "-ac", "1", wav.string()});
}

Status<> make_talk_video(const fs::path& speech, const fs::path& video) {
  return testing::make_demo_video(speech, video);
}

// The appended volume filter reads the stream labelled [a], so the demo's mix graph must keep that
// output label.
Status<> mix_talk_background(const fs::path& speech, const fs::path& wav, double gain) {
  return pipeline::run_ffmpeg(
      kFfmpeg,
      {"-i", speech.string(), "-f", "lavfi", "-i", testing::kDemoBackground, "-filter_complex",
       fmt::format("{};[a]volume={}[out]", testing::demo_mix_graph(0, 1), gain), "-map", "[out]",
       "-ar", "16000", "-ac", "1", wav.string()});
}

}  // namespace tovu::bench
