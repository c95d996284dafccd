/*
 * Checks binding, model loading and transcription against fake engine libraries, picked by variant
 * name. A test binds a variant, writes a model file whose text steers the fake, loads it, and
 * compares either the returned text or the full error message. The fake's record of live models,
 * live strings and received arguments shows what reached the engine and whether it was released
 * again.
 */
#include "pipeline/speech_engine.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <limits>

#include "pipeline/fakes/fake_engine.h"
#include "testing/temp_dir.h"

namespace tovu::pipeline {
namespace {

namespace fs = std::filesystem;
using fakes::fake_engine;
using fakes::is_loaded;
using fakes::record_of;

// Text starting with '!' makes the fake fail in a chosen way; other text comes back as the
// transcription result.
fs::path write_script(const testing::TempDir& dir, const std::string& script) {
  return fakes::write_model_script(dir.path(), script);
}

TEST(SpeechEngine, RequiresInterfaceVersionFiveAndKeepsTheLibraryLoaded) {
  // Version 6 passes as well because binding refuses only versions below the required one.
  for (auto [variant, version] : {std::pair{"v5", 5}, {"v6", 6}}) {
    auto api = bind_speech_engine(fake_engine(variant));
    ASSERT_TRUE(api) << api.error().chain_text();
    EXPECT_EQ((*api)->abi_version(), version);
  }
  auto old = bind_speech_engine(fake_engine("v4"));
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().chain_text(), "parakeet ABI version 4 is older than required 5");
  // Its code has run, so it is not unloaded even though it was refused.
  EXPECT_TRUE(is_loaded(fake_engine("v4")));
}

TEST(SpeechEngine, AMissingEntryPointFailsAndUnloadsTheLibrary) {
  // The pipeline never calls this entry point, yet its absence fails the binding. The error
  // returns before the library is leaked, so it is unloaded again, unlike the refused v4.
  const fs::path lib = fake_engine("missing_stream_free");
  auto api = bind_speech_engine(lib);
  ASSERT_FALSE(api);
  EXPECT_EQ(api.error().chain_text(), "missing symbol parakeet_capi_stream_free: " + lib.string() +
                                          ": undefined symbol: parakeet_capi_stream_free");
  EXPECT_FALSE(is_loaded(lib));
}

TEST(SpeechEngine, ALibraryThatDoesNotLoadNamesThePathAndTheLoaderText) {
  testing::TempDir dir;
  const fs::path missing = dir.path() / "libparakeet.so";
  auto api = bind_speech_engine(missing);
  ASSERT_FALSE(api);
  EXPECT_EQ(api.error().chain_text(),
            "failed to load " + missing.string() + ": " + missing.string() +
                ": cannot open shared object file: No such file or directory");

  std::ofstream(missing) << "not a library";
  api = bind_speech_engine(missing);
  ASSERT_FALSE(api);
  // Only the start of the message is compared, so the loader's wording for a file that is no
  // library stays open.
  EXPECT_EQ(api.error().chain_text().rfind("failed to load " + missing.string() + ": ", 0), 0u)
      << api.error().chain_text();
}

TEST(SpeechEngine, ModelLoadFailures) {
  auto api = bind_speech_engine(fake_engine("v5"));
  ASSERT_TRUE(api);
  testing::TempDir dir;
  // The explicit length 6 keeps the NUL and the "del" after it; built from the literal alone, the
  // string would end at "mo".
  auto nul = load_speech_model(*api, fs::path(std::string("mo\0del", 6)));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().chain_text(), "path contains an interior NUL byte");
  const fs::path absent = dir.path() / "absent.bin";
  auto missing = load_speech_model(*api, absent);
  ASSERT_FALSE(missing);
  // The fake gives no reason here, so the message ends after the path, without a colon.
  EXPECT_EQ(missing.error().chain_text(), "failed to load model " + absent.string());
  // The engine's reason, where it gives one, says what in the model failed.
  const fs::path damaged = write_script(dir, "!unloadable cannot read \xFF/means");
  auto unreadable = load_speech_model(*api, damaged);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().chain_text(),
            "failed to load model " + damaged.string() + ": cannot read \xEF\xBF\xBD/means");
  // Neither failed load may leave a model behind in the engine.
  EXPECT_EQ(record_of(fake_engine("v5")).live_models, 0);
}

TEST(SpeechEngine, TranscribeHandsOverTheWholeClipAndReleasesWhatItGets) {
  const fs::path lib = fake_engine("v5");
  auto api = bind_speech_engine(lib);
  ASSERT_TRUE(api);
  FakeParakeetRecord& seen = record_of(lib);
  testing::TempDir dir;
  {
    auto model = load_speech_model(*api, write_script(dir, "[{\"words\":[]}] caf\xC3\xA9 \xFF"));
    ASSERT_TRUE(model) << model.error().chain_text();
    // From here the model holds the table its destructor needs for the free call.
    api->reset();  // the model keeps its own reference to the table
    EXPECT_EQ(seen.live_models, 1);
    const std::vector<float> samples = {0.25f, 0.0f, -0.5f};
    auto json = transcribe_pcm_json(*model, samples, 16000);
    ASSERT_TRUE(json) << json.error().chain_text();
    // The two bytes of the valid é pass unchanged, while the lone 0xFF becomes the three-byte
    // replacement character.
    EXPECT_EQ(*json, "[{\"words\":[]}] caf\xC3\xA9 \xEF\xBF\xBD");
    EXPECT_EQ(seen.live_strings, 0);
    EXPECT_EQ(seen.clip_count, 1);
    EXPECT_EQ(seen.sample_count, 3);
    EXPECT_EQ(seen.sample_rate, 16000);
    EXPECT_EQ(seen.flags, 0);
    EXPECT_EQ(seen.language_given, 0);
    EXPECT_EQ(seen.first_sample, 0.25f);
    EXPECT_EQ(seen.last_sample, -0.5f);
  }
  // The model's scope has ended, so its destructor has handed the handle back.
  EXPECT_EQ(seen.live_models, 0);
}

TEST(SpeechEngine, TranscribeFailureTexts) {
  auto api = bind_speech_engine(fake_engine("v5"));
  ASSERT_TRUE(api);
  testing::TempDir dir;
  const std::vector<float> samples(160, 0.0f);
  struct Case {
    std::string script;
    std::string text;
  };
  // In the second case 0xC3 opens a two-byte sequence that '(' cannot continue, so only 0xC3 is
  // replaced and '(' survives. In the last case there is neither JSON nor a reason, which gives
  // the fallback text.
  for (const Case& c :
       {Case{"!error decoder on fire", "decoder on fire"},
        Case{"!error bad \xC3(", "bad \xEF\xBF\xBD("}, Case{"!null", "unknown error"}}) {
    auto model = load_speech_model(*api, write_script(dir, c.script));
    ASSERT_TRUE(model);
    auto json = transcribe_pcm_json(*model, samples, 16000);
    ASSERT_FALSE(json);
    EXPECT_EQ(json.error().chain_text(), c.text);
  }
}

// The clip has 2147483648 samples, one more than int32_t can hold; cast without the check, the
// count would turn negative.
TEST(SpeechEngine, AClipBeyondTheInt32CountIsRefusedWithoutCallingTheEngine) {
  const fs::path lib = fake_engine("v5");
  auto api = bind_speech_engine(lib);
  ASSERT_TRUE(api);
  testing::TempDir dir;
  auto model = load_speech_model(*api, write_script(dir, "[]"));
  ASSERT_TRUE(model);
  // Reserved address space only: the samples are never touched.
  const size_t count = size_t{std::numeric_limits<int32_t>::max()} + 1;
  void* mem = mmap(nullptr, count * sizeof(float), PROT_READ,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  // Taken just before the call, so transcriptions made by earlier tests in this process do not
  // count.
  const int32_t calls = record_of(lib).transcribe_calls;
  auto json = transcribe_pcm_json(*model, {static_cast<const float*>(mem), count}, 16000);
  // Unmapped before the assertions, because a failing ASSERT leaves the test at once.
  munmap(mem, count * sizeof(float));
  ASSERT_FALSE(json);
  EXPECT_EQ(json.error().chain_text(), "audio clip too long for a single call");
  EXPECT_EQ(record_of(lib).transcribe_calls, calls);
}

}  // namespace
}  // namespace tovu::pipeline
