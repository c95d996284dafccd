/*
 * Builds an inference context from the runtime's defaults, fixed sizes and environment settings,
 * and owns it until it is freed. The context shares its model, whose engine holds the function
 * that frees it, so release must finish with the handle before it lets go of the model.
 */
#include "llm/context.h"

#include <cstdlib>
#include <string_view>
#include <utility>

#include "llm/context_settings.h"
#include "platform/cpus.h"

namespace tovu::llm {
namespace {

std::optional<int32_t> env_i32(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return parse_decimal_i32(value);
}

}  // namespace

LlmContext::LlmContext(LlmContext&& other) noexcept
    : cached_tokens_(std::move(other.cached_tokens_)),
      model_(std::move(other.model_)),
      handle_(std::exchange(other.handle_, nullptr)),
      n_batch_(other.n_batch_) {}

LlmContext& LlmContext::operator=(LlmContext&& other) noexcept {
  // Without this check, assigning a context to itself would free it first.
  if (this != &other) {
    release();
    cached_tokens_ = std::move(other.cached_tokens_);
    model_ = std::move(other.model_);
    handle_ = std::exchange(other.handle_, nullptr);
    n_batch_ = other.n_batch_;
  }
  return *this;
}

LlmContext::~LlmContext() { release(); }

void LlmContext::release() {
  // The context goes before its share of the model.
  if (handle_ != nullptr) model_->engine->fn.llama_free(handle_);
  handle_ = nullptr;
  cached_tokens_.clear();
  cached_tokens_.shrink_to_fit();
  model_.reset();
}

LlamaContextParams llm_context_params(LlamaContextParams params) {
  params.n_ctx = kLlmContextTokens;
  params.n_batch = kLlmBatchTokens;

  std::optional<int32_t> threads = env_i32("LLM_RS_THREADS");
  // Unset, malformed, zero and negative values all fall back to the default. A positive value is
  // taken as it is, even above the default's limit of 16.
  int32_t t = threads && *threads > 0 ? *threads : default_thread_count(platform::available_cpus());
  params.n_threads = t;
  params.n_threads_batch = t;

  if (std::optional<int32_t> flash = env_i32("LLM_RS_FLASH_ATTN")) {
    params.flash_attn_type = *flash > 0 ? kFlashAttnEnabled : kFlashAttnDisabled;
  }
  if (const char* swa = std::getenv("LLM_RS_SWA_FULL")) {
    std::string_view v = swa;
    // Other values, "true" and "01" included, keep the runtime's default.
    if (v == "0" || v == "1") params.swa_full = v == "1";
  }
  return params;
}

Result<LlmContext> create_llm_context(const LlmModel& model) {
  const LlmEntryPoints& fn = model.fn();
  LlamaContextParams params = llm_context_params(fn.llama_context_default_params());
  LlamaContext* handle = fn.llama_init_from_model(model.model(), params);
  if (handle == nullptr) return error_from_message("failed to create llama context");
  return LlmContext(model, handle, kLlmBatchTokens);
}

}  // namespace tovu::llm
