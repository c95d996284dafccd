#pragma once

#include <filesystem>

#include "common/error.h"
#include "common/result.h"
#include "tts/model/tts_model.h"
#include "tts/text_tokenizer.h"

namespace tovu::tts {

// Loads a speech model folder: config.yaml, model.safetensors and
// tokenizer.model (all read before any is parsed), the text conditioner and
// the whole network. The model has no voice yet. A file that cannot be read
// fails with "reading <folder>/<file>"; every later failure is wrapped in
// "loading LirraTTS from <folder>".
Result<model::TTSModel> load_tts_model(const std::filesystem::path& folder);

}  // namespace tovu::tts
