/*
 * Loads a model file through a bound engine and wraps it in a shared owner that later frees it
 * through the same engine.
 */
#include "llm/model.h"

#include <string>
#include <utility>

namespace tovu::llm {

// The engine member is destroyed after this body, so its entry points are still usable here.
LoadedLlmModel::~LoadedLlmModel() {
  if (model != nullptr) engine->fn.llama_model_free(model);
}

Result<LlmModel> load_llm_model(std::shared_ptr<const LlmEngineApi> engine,
                                const std::filesystem::path& model_path, int32_t gpu_layers) {
  const std::string& path = model_path.native();
  // c_str() would otherwise end at the NUL and name a shorter path.
  if (path.find('\0') != std::string::npos) return error_from_message("model path contains NUL");

  const LlmEntryPoints& fn = engine->fn;
  LlamaModelParams params = fn.llama_model_default_params();
  // Null leaves the choice of devices to the runtime.
  params.devices = nullptr;
  params.n_gpu_layers = gpu_layers;
  LlamaModel* model = fn.llama_model_load_from_file(path.c_str(), params);
  if (model == nullptr) return error_from_format("failed to load model {}", model_path.string());
  const LlamaVocab* vocab = fn.llama_model_get_vocab(model);
  return LlmModel(std::move(engine), model, vocab);
}

}  // namespace tovu::llm
