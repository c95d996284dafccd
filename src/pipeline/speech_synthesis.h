#pragma once

#include "pipeline/engines.h"

namespace tovu::pipeline {

// Speech synthesis with the speech network on the CPU.
class LirraTtsEngine final : public TtsEngine {
 public:
  Result<std::unique_ptr<TtsModel>> load_tts_model(const std::filesystem::path& model_dir) override;
};

}  // namespace tovu::pipeline
