#pragma once

#include "pipeline/engines.h"

namespace tovu::pipeline {

// Stand in for an engine this build does not have yet: a run that reaches its
// stage fails there with a plain message instead of dubbing with nothing.

class MissingTranslationEngine final : public TranslationEngine {
 public:
  Result<std::unique_ptr<TranslationSession>> open(const std::filesystem::path& engine_dir,
                                                   const std::filesystem::path& model,
                                                   int32_t gpu_layers) override;
};

class MissingTtsEngine final : public TtsEngine {
 public:
  Result<std::unique_ptr<TtsModel>> load_tts_model(const std::filesystem::path& model_dir) override;
};

}  // namespace tovu::pipeline
