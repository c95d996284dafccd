#include "pipeline/engine_set.h"

#include <gtest/gtest.h>

#include <optional>

#include "pipeline/synth.h"
#include "testing/temp_dir.h"
#include "tts/model/testing/test_model.h"

namespace tovu::pipeline {
namespace {

// Both programs dub through this set, so its speech slot must be the real
// driver: it loads a model folder and speaks with the folder's voice.
TEST(EngineSet, SpeaksWithTheSpeechDriver) {
  testing::TempDir dir;
  ASSERT_TRUE(tts::model::testing::write_test_model(dir.path(), {}));
  EngineSet set = make_engines();
  auto model = set.tts->load_tts_model(dir.path());
  ASSERT_TRUE(model) << model.error().chain_text();
  std::optional<tts::model::ModelState> voice;
  ASSERT_TRUE(load_voice_state(voice, dir.path() / "voice_alba.safetensors"));
  (*model)->set_voice_state(std::move(*voice));
  auto samples = (*model)->generate_audio("hola");
  ASSERT_TRUE(samples) << samples.error().chain_text();
  EXPECT_GT(samples->size(), 0u);
  EXPECT_EQ((*model)->sample_rate(), 24000u);
}

}  // namespace
}  // namespace tovu::pipeline
