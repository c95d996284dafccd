/*
 * Fails every load_tts_model call with an error that names the requested model folder, without
 * looking at the disk.
 */
#include "pipeline/missing_tts_engine.h"

namespace tovu::pipeline {

Result<std::unique_ptr<TtsModel>> MissingTtsEngine::load_tts_model(
    const std::filesystem::path& model_dir) {
  return error_with_context("loading the text-to-speech model in " + model_dir.string(),
                            error_from_message("this build has no text-to-speech driver"));
}

}  // namespace tovu::pipeline
