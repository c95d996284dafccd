#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "common/error.h"
#include "llm/engine.h"

namespace tovu::llm {

// A model the runtime has loaded, freed through its engine when the last
// owner lets go; it keeps that engine alive.
struct LoadedLlmModel {
  LoadedLlmModel(std::shared_ptr<const LlmEngineApi> engine, LlamaModel* model,
                 const LlamaVocab* vocab)
      : engine(std::move(engine)), model(model), vocab(vocab) {}
  LoadedLlmModel(const LoadedLlmModel&) = delete;
  LoadedLlmModel& operator=(const LoadedLlmModel&) = delete;
  ~LoadedLlmModel();

  const std::shared_ptr<const LlmEngineApi> engine;
  LlamaModel* const model;
  const LlamaVocab* const vocab;
};

// A model file loaded by the runtime, with its vocabulary. The contexts
// created over it share it, so it is freed only after the last of them,
// whatever order their owners release them in.
class LlmModel {
 public:
  LlmModel(std::shared_ptr<const LlmEngineApi> engine, LlamaModel* model, const LlamaVocab* vocab)
      : loaded_(std::make_shared<const LoadedLlmModel>(std::move(engine), model, vocab)) {}

  const std::shared_ptr<const LlmEngineApi>& engine() const { return loaded_->engine; }
  const LlmEntryPoints& fn() const { return loaded_->engine->fn; }
  LlamaModel* model() const { return loaded_->model; }
  const LlamaVocab* vocab() const { return loaded_->vocab; }
  const std::shared_ptr<const LoadedLlmModel>& loaded() const { return loaded_; }

 private:
  std::shared_ptr<const LoadedLlmModel> loaded_;
};

// Loads a GGUF model file; `gpu_layers` is the number of layers to offload
// (-1 for all of them).
Result<LlmModel> load_llm_model(std::shared_ptr<const LlmEngineApi> engine,
                                const std::filesystem::path& model_path, int32_t gpu_layers);

}  // namespace tovu::llm
