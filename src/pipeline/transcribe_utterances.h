#pragma once

#include <filesystem>
#include <vector>

#include "common/error.h"
#include "pipeline/utterance.h"

namespace tovu::pipeline {

// Speech recognition as the Transcribe stage runs it: binds the engine
// library, loads the model, reads the first channel of the WAV file, hands it
// to the engine in one call and groups the recognised words into lines. The
// model is released before this returns; the library stays loaded. A failure
// to read the file comes back unchanged.
Result<std::vector<Utterance>> transcribe_utterances(const std::filesystem::path& library,
                                                     const std::filesystem::path& model,
                                                     const std::filesystem::path& wav);

}  // namespace tovu::pipeline
