#pragma once

#include "pipeline/engines.h"

namespace tovu::pipeline {

// Stands in for the text-to-speech driver this build does not have yet: a run
// that reaches synthesis fails there with a plain message instead of dubbing
// with nothing.
class MissingTtsEngine final : public TtsEngine {
 public:
  Result<std::unique_ptr<TtsModel>> load_tts_model(const std::filesystem::path& model_dir) override;
};

}  // namespace tovu::pipeline
