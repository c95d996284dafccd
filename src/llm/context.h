#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/error.h"
#include "llm/model.h"

namespace tovu::llm {

// Context size in tokens and the most tokens given to one decode call.
inline constexpr uint32_t kLlmContextTokens = 8192;
inline constexpr uint32_t kLlmBatchTokens = 512;

// An inference context over one model, with the prompt tokens its cache holds
// from position 0 of sequence 0. It shares the model, which therefore outlives
// it.
class LlmContext {
 public:
  LlmContext(const LlmModel& model, LlamaContext* handle, uint32_t n_batch)
      : model_(model.loaded()), handle_(handle), n_batch_(n_batch) {}
  LlmContext(LlmContext&& other) noexcept;
  LlmContext& operator=(LlmContext&& other) noexcept;
  LlmContext(const LlmContext&) = delete;
  LlmContext& operator=(const LlmContext&) = delete;
  ~LlmContext();

  const LlmEntryPoints& fn() const { return model_->engine->fn; }
  const LlamaVocab* vocab() const { return model_->vocab; }
  LlamaContext* handle() const { return handle_; }
  uint32_t n_batch() const { return n_batch_; }

  // The prompt tokens at the start of sequence 0 of the runtime's cache; the
  // cache may hold generated tokens after them.
  std::vector<LlamaToken>& cached_tokens() { return cached_tokens_; }
  const std::vector<LlamaToken>& cached_tokens() const { return cached_tokens_; }

 private:
  void release();

  std::vector<LlamaToken> cached_tokens_;
  std::shared_ptr<const LoadedLlmModel> model_;
  LlamaContext* handle_ = nullptr;
  uint32_t n_batch_ = 0;
};

// The context settings on top of the runtime's defaults: the fixed sizes, and
// the thread count and attention switches from LLM_RS_THREADS,
// LLM_RS_FLASH_ATTN and LLM_RS_SWA_FULL.
LlamaContextParams llm_context_params(LlamaContextParams defaults);

Result<LlmContext> create_llm_context(const LlmModel& model);

}  // namespace tovu::llm
