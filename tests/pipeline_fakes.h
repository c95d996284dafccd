#pragma once

// Stand-ins for the separation, translation and speech engines, recording
// how the pipeline used them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pipeline/engines.h"

namespace tovu::testing {

using pipeline::ProgressFn;
using pipeline::Stage;

// Reads the 44.1 kHz stereo track and hands on drums, bass, other and vocals
// as fixed fractions of it (plus guitar and piano with six stems), a block at
// a time with a progress report before each.
class FakeSeparation : public pipeline::StemSeparation {
 public:
  Result<bool> separate(const std::filesystem::path& audio, const std::filesystem::path& model,
                        ProgressFn& progress, pipeline::StemSink& sink) override;

  int calls = 0;
  bool six_stems = false;
  bool only_vocals = false;
  // Frames handed to the sink at a time.
  size_t block_frames = SIZE_MAX;
};

// Translates by prefixing "ES: ", or answers with fixed slots.
class FakeTranslation : public pipeline::TranslationEngine {
 public:
  Result<std::unique_ptr<pipeline::TranslationSession>> open(const std::filesystem::path& dir,
                                                             const std::filesystem::path& model,
                                                             int32_t gpu_layers) override;

  int opens = 0;
  int32_t gpu_layers = 0;
  std::optional<pipeline::Translations> fixed;
};

// Speaks 0.25 s of tone per word at 24 kHz and records every text.
class FakeTts : public pipeline::TtsEngine {
 public:
  Result<std::unique_ptr<pipeline::TtsModel>> load_tts_model(
      const std::filesystem::path& dir) override;

  int loads = 0;
  int voices_set = 0;
  std::vector<std::string> texts;
};

}  // namespace tovu::testing
