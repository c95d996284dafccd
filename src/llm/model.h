#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "common/error.h"
#include "llm/engine.h"

namespace tovu::llm {

// A model file loaded by the runtime, with its vocabulary. Freed through the
// engine it was loaded with; it keeps that engine alive.
class LlmModel {
 public:
  LlmModel(std::shared_ptr<const LlmEngineApi> engine, LlamaModel* model, const LlamaVocab* vocab)
      : engine_(std::move(engine)), model_(model), vocab_(vocab) {}
  LlmModel(LlmModel&& other) noexcept;
  LlmModel& operator=(LlmModel&& other) noexcept;
  LlmModel(const LlmModel&) = delete;
  LlmModel& operator=(const LlmModel&) = delete;
  ~LlmModel();

  const std::shared_ptr<const LlmEngineApi>& engine() const { return engine_; }
  const LlmEntryPoints& fn() const { return engine_->fn; }
  LlamaModel* model() const { return model_; }
  const LlamaVocab* vocab() const { return vocab_; }

 private:
  void release();

  std::shared_ptr<const LlmEngineApi> engine_;
  LlamaModel* model_ = nullptr;
  const LlamaVocab* vocab_ = nullptr;
};

// Loads a GGUF model file; `gpu_layers` is the number of layers to offload
// (-1 for all of them).
Result<LlmModel> load_llm_model(std::shared_ptr<const LlmEngineApi> engine,
                                const std::filesystem::path& model_path, int32_t gpu_layers);

}  // namespace tovu::llm
