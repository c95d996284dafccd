#pragma once

#include "pipeline/engines.h"

namespace tovu::pipeline {

// Separation with the stem model run by the inference runtime.
class OnnxStemSeparation final : public StemSeparation {
 public:
  Result<bool> separate(const std::filesystem::path& audio, const std::filesystem::path& model,
                        ProgressFn& progress, StemSink& sink) override;
};

}  // namespace tovu::pipeline
