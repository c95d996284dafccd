#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "llm/engine.h"

namespace tovu::llm::testdata {

// What generation asked of the runtime, and the failures to feign.
struct SpyLog {
  // n_tokens of every llama_decode call, in order.
  std::vector<int32_t> decode_sizes;
  // Every token llama_sampler_sample returned, in order.
  std::vector<LlamaToken> sampled;
  int memory_clears = 0;
  // Every sampler made, with its settings, in order: "greedy", "top_k 64",
  // "top_p 0.95 keep 1", "temp 0.2", "dist 24301".
  std::vector<std::string> samplers;
  int chains_freed = 0;
  // The tokens sampled through each chain, in the order the chains were freed.
  std::vector<size_t> sampled_per_chain;
  // "context" and "model" for every context and model freed, in order.
  std::vector<std::string> frees;
  // Time spent inside llama_decode and llama_sampler_sample.
  std::chrono::nanoseconds runtime_time{0};

  // The decode call (0-based) that fails with `fail_decode_rc`; -1 for none.
  int fail_decode_call = -1;
  int32_t fail_decode_rc = 0;
  // Makes llama_memory_seq_rm report failure.
  bool refuse_seq_rm = false;
  // Makes llama_memory_seq_pos_min report this position, as a cache of
  // sliding-window layers does once it has dropped its oldest tokens.
  LlamaPos feign_pos_min = -1;
};

// A copy of a bound runtime whose generation entry points also record into
// `log` (one spy at a time; `log` must outlive its use).
std::shared_ptr<const LlmEngineApi> spy_on_engine(const LlmEngineApi& real, SpyLog& log);

}  // namespace tovu::llm::testdata
