#pragma once

#include "pipeline/engines.h"

namespace tovu::pipeline {

// Translation with the local language model run by its runtime libraries.
class LlmTranslationEngine final : public TranslationEngine {
 public:
  Result<std::unique_ptr<TranslationSession>> open(const std::filesystem::path& engine_dir,
                                                   const std::filesystem::path& model,
                                                   int32_t gpu_layers) override;
};

}  // namespace tovu::pipeline
