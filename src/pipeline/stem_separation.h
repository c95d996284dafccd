#pragma once

#include "pipeline/engines.h"

namespace tovu::pipeline {

// Separation with the stem model run by the inference runtime.
class OnnxStemSeparation final : public StemSeparation {
 public:
  Result<std::optional<std::vector<SeparatedStem>>> separate(const std::filesystem::path& audio,
                                                             const std::filesystem::path& model,
                                                             ProgressFn& progress) override;
};

}  // namespace tovu::pipeline
