/*
 * Drives transcribe_utterances against fake engine libraries, chosen by a variant name such as
 * "v5". The model file is a small script holding either the JSON the fake returns or a directive
 * such as "!null". After a run, record_of gives the counts the library kept, so the tests can
 * check what reached the engine and what was released as well as the lines or the error text.
 * Those counts outlive a single call because the library stays loaded.
 */
#include "pipeline/transcribe_utterances.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include "audio/wav_reader.h"
#include "pipeline/fakes/fake_engine.h"
#include "pipeline/speech_engine.h"
#include "pipeline/wav_writer.h"
#include "testing/temp_dir.h"

namespace tovu::pipeline {
namespace {

namespace fs = std::filesystem;
using fakes::fake_engine;

// One second of silence at 16 kHz.
fs::path silence(const testing::TempDir& dir) {
  const fs::path wav = dir.path() / "vocals_mono16k.wav";
  // EXPECT rather than ASSERT, since a fatal assertion needs a function returning void and this
  // one returns the path.
  EXPECT_TRUE(write_wav_mono16(wav, 16000, std::vector<float>(16000, 0.0f)));
  return wav;
}

TEST(TranscribeUtterances, GroupsTheEnginesWordsAndReleasesTheModel) {
  testing::TempDir dir;
  const fs::path lib = fake_engine("v6");
  // "<sil>" is dropped, yet "there" still joins "Hello", giving one line from 0.0 to 0.9. "Next"
  // starts at 1.6, 0.7 s after "there" ends, and opens a second line.
  auto lines = transcribe_utterances(
      lib, fakes::write_model_script(dir.path(), R"([{"words":[["Hello",0,0.4],["<sil>",0.4,0.5],
          ["there",0.5,0.9],["Next",1.6,2]]}])"),
      silence(dir));
  ASSERT_TRUE(lines) << lines.error().chain_text();
  EXPECT_EQ(*lines, (std::vector<Utterance>{{0.0, 0.9, "Hello there"}, {1.6, 2.0, "Next"}}));
  EXPECT_EQ(fakes::record_of(lib).sample_count, 16000);
  EXPECT_EQ(fakes::record_of(lib).live_models, 0);
}

// The track is handed to the engine as it was read: one channel, with no copy
// of it held beside (a long recording is large).
TEST(TranscribeUtterances, HoldsOneCopyOfTheTrackWhileTheEngineRuns) {
  testing::TempDir dir;
  const size_t samples = 16000 * 120;
  const fs::path wav = dir.path() / "vocals_mono16k.wav";
  ASSERT_TRUE(write_wav_mono16(wav, 16000, std::vector<float>(samples, 0.25f)));
  const fs::path lib = fake_engine("v5");
  const fs::path model = fakes::write_model_script(dir.path(), "[]");
  // The baseline is taken after the sample vector used to write the file is gone, so that vector
  // does not count. Both fields are added because glibc reports large blocks served by mmap in
  // hblkhd and not in uordblks.
  const struct mallinfo2 before = mallinfo2();
  auto lines = transcribe_utterances(lib, model, wav);
  ASSERT_FALSE(lines);  // the script's empty result
  // The call also fails if it stops before the engine runs. The full count shows that the engine
  // did get the track, without which the heap figure would mean nothing.
  ASSERT_EQ(fakes::record_of(lib).sample_count, static_cast<int32_t>(samples));
  const double held = static_cast<double>(fakes::record_of(lib).heap_bytes_in_use) -
                      static_cast<double>(before.uordblks + before.hblkhd);
  // 1920000 floats take 7680000 bytes. The limit of 11520000 leaves room for one copy and small
  // extras, while a second copy would bring the total to 15360000 and fail.
  EXPECT_LT(held, 1.5 * samples * sizeof(float));
}

// Every way the stage's recognition can fail, with the error text a user sees.
TEST(TranscribeUtterances, FailureTexts) {
  testing::TempDir dir;
  const fs::path absent_lib = dir.path() / "nowhere" / "libparakeet.so";
  const fs::path missing_lib = fake_engine("missing_stream_free");
  const fs::path absent_model = dir.path() / "absent.bin";
  const fs::path wav = silence(dir);
  struct Case {
    fs::path library;
    std::string script;  // the model file's content; empty for `model`
    fs::path model;
    std::string text;
  };
  // Rows follow the order of the steps: binding, loading, transcribing, parsing. The prefix tells
  // which step failed; the last two texts come from the parser and carry no prefix from
  // transcribe_utterances. The NUL path is built with an explicit length, as a plain literal would
  // end at "a". Column 20 is the closing brace of the word object that lacks `start`.
  const Case cases[] = {
      {absent_lib,
       "[]",
       {},
       "parakeet: failed to load " + absent_lib.string() + ": " + absent_lib.string() +
           ": cannot open shared object file: No such file or directory"},
      {missing_lib,
       "[]",
       {},
       "parakeet: missing symbol parakeet_capi_stream_free: " + missing_lib.string() +
           ": undefined symbol: parakeet_capi_stream_free"},
      {fake_engine("v4"), "[]", {}, "parakeet: parakeet ABI version 4 is older than required 5"},
      {fake_engine("v5"), "", fs::path(std::string("a\0b", 3)),
       "parakeet model: path contains an interior NUL byte"},
      {fake_engine("v5"), "", absent_model,
       "parakeet model: failed to load model " + absent_model.string()},
      {fake_engine("v5"), "!error no decoder", {}, "transcribe: no decoder"},
      {fake_engine("v5"), "!null", {}, "transcribe: unknown error"},
      {fake_engine("v5"),
       "[{\"words\":[{\"w\":\"a\"}]}]",
       {},
       "parakeet JSON: missing field `start` at line 1 column 20"},
      {fake_engine("v5"), "[]", {}, "empty parakeet result"},
  };
  for (const Case& c : cases) {
    const fs::path model =
        c.script.empty() ? c.model : fakes::write_model_script(dir.path(), c.script);
    auto r = transcribe_utterances(c.library, model, wav);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().chain_text(), c.text);
  }
  // Checked once after the loop: several rows fail with a model already loaded, and a model or
  // string leaked by one of them would still show in the count.
  EXPECT_EQ(fakes::record_of(fake_engine("v5")).live_models, 0);
  EXPECT_EQ(fakes::record_of(fake_engine("v5")).live_strings, 0);
}

TEST(TranscribeUtterances, AReadFailureComesBackUnchangedAfterTheModelIsReleased) {
  testing::TempDir dir;
  const fs::path lib = fake_engine("v5");
  // Nothing writes this file, so the read fails with the model already loaded.
  const fs::path wav = dir.path() / "vocals_mono16k.wav";
  // The engine stays loaded between tests run in one process: compare counts.
  auto bound = bind_speech_engine(lib);
  ASSERT_TRUE(bound);
  // The count may include calls from earlier tests, so only its staying the same shows that the
  // engine was not asked to transcribe.
  const int32_t calls_before = fakes::record_of(lib).transcribe_calls;
  auto r = transcribe_utterances(lib, fakes::write_model_script(dir.path(), "[]"), wav);
  ASSERT_FALSE(r);
  // The expected text comes from reading the same path directly, which rules out an added prefix.
  // It relies on both reader functions wording a missing file alike.
  EXPECT_EQ(r.error().chain_text(), audio::read_wav_f32(wav).error().chain_text());
  EXPECT_EQ(fakes::record_of(lib).live_models, 0);
  EXPECT_EQ(fakes::record_of(lib).transcribe_calls, calls_before);
}

}  // namespace
}  // namespace tovu::pipeline
