#include "pipeline/transcribe_utterances.h"

#include <gtest/gtest.h>

#include "pipeline/fakes/fake_engine.h"
#include "testing/temp_dir.h"

namespace tovu::pipeline {
namespace {

namespace fs = std::filesystem;
using fakes::fake_engine;

Result<MonoSamples> one_second() { return MonoSamples{std::vector<float>(16000, 0.0f), 16000}; }

TEST(TranscribeUtterances, GroupsTheEnginesWordsAndReleasesTheModel) {
  testing::TempDir dir;
  const fs::path lib = fake_engine("v6");
  auto lines = transcribe_utterances(
      lib, fakes::write_model_script(dir.path(), R"([{"words":[["Hello",0,0.4],["<sil>",0.4,0.5],
          ["there",0.5,0.9],["Next",1.6,2]]}])"),
      one_second);
  ASSERT_TRUE(lines) << lines.error().chain_text();
  EXPECT_EQ(*lines, (std::vector<Utterance>{{0.0, 0.9, "Hello there"}, {1.6, 2.0, "Next"}}));
  EXPECT_EQ(fakes::record_of(lib).sample_count, 16000);
  EXPECT_EQ(fakes::record_of(lib).live_models, 0);
}

// Every way the stage's recognition can fail, with the error text a user sees.
TEST(TranscribeUtterances, FailureTexts) {
  testing::TempDir dir;
  const fs::path absent_lib = dir.path() / "nowhere" / "libparakeet.so";
  const fs::path missing_lib = fake_engine("missing_stream_free");
  const fs::path absent_model = dir.path() / "absent.bin";
  struct Case {
    fs::path library;
    std::string script;  // the model file's content; empty for `model`
    fs::path model;
    std::string text;
  };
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
    auto r = transcribe_utterances(c.library, model, one_second);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().chain_text(), c.text);
  }
  EXPECT_EQ(fakes::record_of(fake_engine("v5")).live_models, 0);
  EXPECT_EQ(fakes::record_of(fake_engine("v5")).live_strings, 0);
}

TEST(TranscribeUtterances, AReadFailureComesBackUnchangedAfterTheModelIsReleased) {
  testing::TempDir dir;
  const fs::path lib = fake_engine("v5");
  auto r = transcribe_utterances(
      lib, fakes::write_model_script(dir.path(), "[]"), []() -> Result<MonoSamples> {
        return error_with_context("reading x.wav", error_from_message("bad header"));
      });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain_text(), "reading x.wav: bad header");
  EXPECT_EQ(fakes::record_of(lib).live_models, 0);
  EXPECT_EQ(fakes::record_of(lib).transcribe_calls, 0);
}

}  // namespace
}  // namespace tovu::pipeline
