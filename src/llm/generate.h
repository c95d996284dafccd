#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "llm/context.h"

namespace tovu::llm {

struct SamplingOptions {
  // 0 or less selects greedy decoding.
  float temperature = 0.0f;
  int32_t top_k = 0;
  float top_p = 1.0f;
  // Seed of the final random draw; every prompt starts from it.
  uint32_t seed = 0;
};

// One prompt of a batch and the most tokens its output may have.
struct BatchEntry {
  std::string_view prompt;
  uint64_t budget = 0;
};

// Sees each finished output (batch index, text) and answers whether to go on.
using BatchItemFn = std::function<bool(size_t index, std::string_view text)>;

// The prompt's tokens, with the model's special tokens added and special-token
// text in the prompt parsed as such.
Result<std::vector<LlamaToken>> tokenize_prompt(const LlmEntryPoints& fn, const LlamaVocab* vocab,
                                                std::string_view prompt);

// Generates the output of one prompt, at most `limit` tokens, reusing the part
// of the context's cache that matches the previous prompt.
Result<std::string> generate_one(LlmContext& context, std::string_view prompt, uint64_t limit,
                                 const SamplingOptions& options);

// Runs the prompts in order and hands each output to `on_item`; a false answer
// ends the batch, leaving the later slots empty. Any error ends the whole call.
Result<std::vector<std::optional<std::string>>> generate_many(LlmContext& context,
                                                              std::span<const BatchEntry> batch,
                                                              const SamplingOptions& options,
                                                              const BatchItemFn& on_item);

}  // namespace tovu::llm
