#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

#include "common/error.h"
#include "pipeline/utterance.h"

namespace tovu::pipeline {

// One channel of sound as read from a file.
struct MonoSamples {
  std::vector<float> samples;
  int32_t sample_rate = 0;
};

// Speech recognition as the Transcribe stage runs it: binds the engine
// library, loads the model, reads the samples, hands them to the engine in one
// call and groups the recognised words into lines. The model is released
// before this returns; the library stays loaded. Failures of `read_samples`
// come back unchanged.
Result<std::vector<Utterance>> transcribe_utterances(
    const std::filesystem::path& library, const std::filesystem::path& model,
    const std::function<Result<MonoSamples>()>& read_samples);

}  // namespace tovu::pipeline
