/*
 * Runs job_choices over a table of settings and checks that the voice and the GPU choice are
 * derived independently, without starting a worker.
 */
#include "desktop/job_commands.h"

#include <gtest/gtest.h>

namespace tovu::desktop {
namespace {

// The comparison with "off" is exact, so "OFF" and "off " both leave the GPU on; an empty voice is
// kept.
TEST(JobChoices, TheGpuIsOffOnlyForOffAndTheVoiceDefaultsToAlba) {
  const struct {
    std::optional<std::string> gpu;
    std::optional<std::string> voice;
    bool want_gpu;
    std::string want_voice;
  } cases[] = {
      {"off", "lola", false, "lola"},
      {"OFF", std::nullopt, true, "alba"},
      {"auto", "", true, ""},
      {std::nullopt, std::nullopt, true, "alba"},
      {"off ", std::nullopt, true, "alba"},
  };
  for (const auto& c : cases) {
    Settings settings;
    settings.gpu = c.gpu;
    settings.voice = c.voice;
    const JobChoices got = job_choices(settings);
    EXPECT_EQ(got.gpu, c.want_gpu) << c.gpu.value_or("(unset)");
    EXPECT_EQ(got.voice, c.want_voice) << c.voice.value_or("(unset)");
  }
}

}  // namespace
}  // namespace tovu::desktop
