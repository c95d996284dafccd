#pragma once

#include <filesystem>
#include <string>

#include "common/error.h"
#include "common/result.h"

namespace tovu::tts {

// The three files of a speech model folder, each read whole.
struct ModelFiles {
  std::string config;
  std::string weights;
  std::string tokenizer;
};

// Reads config.yaml, model.safetensors and tokenizer.model, in that order,
// before any of them is parsed, so a missing file is named even when an
// earlier one is malformed. A failed read is "reading <folder>/<file>" over
// the system's error.
Result<ModelFiles> read_model_files(const std::filesystem::path& folder);

}  // namespace tovu::tts
