/*
 * Wraps a bound runtime so that tests can watch, time and disturb what generation asks of it.
 * spy_on_engine saves the real entry points and the caller's log in globals, then returns a copy
 * of the table with selected entries replaced by wrappers that record and forward. Entries that
 * are not replaced go straight to the runtime. The globals have no lock, so wrapped calls must not
 * overlap, and setting up a second spy redirects the first one's wrappers too.
 */
#include "llm/testdata/engine_spy.h"

#include <fmt/format.h>

namespace tovu::llm::testdata {
namespace {

// Entry points are plain functions, so the wrappers reach the spy through
// these.
LlmEntryPoints real_fn;
SpyLog* spy_log = nullptr;

using Clock = std::chrono::steady_clock;

// The size of the list before the push is the 0-based number of this call, so fail_decode_call = 0
// fails the first one and -1 matches none.
int32_t spy_decode(LlamaContext* ctx, LlamaBatch batch) {
  int call = static_cast<int>(spy_log->decode_sizes.size());
  spy_log->decode_sizes.push_back(batch.n_tokens);
  // A feigned failure is still recorded, but the runtime does not see the batch and no time is
  // added.
  if (call == spy_log->fail_decode_call) return spy_log->fail_decode_rc;
  auto start = Clock::now();
  int32_t rc = real_fn.llama_decode(ctx, batch);
  spy_log->runtime_time += Clock::now() - start;
  return rc;
}

LlamaToken spy_sample(LlamaSampler* chain, LlamaContext* ctx, int32_t idx) {
  auto start = Clock::now();
  LlamaToken token = real_fn.llama_sampler_sample(chain, ctx, idx);
  spy_log->runtime_time += Clock::now() - start;
  spy_log->sampled.push_back(token);
  return token;
}

void spy_memory_clear(LlamaMemory* memory, bool data) {
  ++spy_log->memory_clears;
  real_fn.llama_memory_clear(memory, data);
}

// The runtime removes the range even when refusal is feigned; only the answer to the caller
// changes.
bool spy_seq_rm(LlamaMemory* memory, LlamaSeqId seq, LlamaPos p0, LlamaPos p1) {
  bool removed = real_fn.llama_memory_seq_rm(memory, seq, p0, p1);
  return removed && !spy_log->refuse_seq_rm;
}

// Any position from 0 up replaces the real answer, so the default -1 means no feigning.
LlamaPos spy_seq_pos_min(LlamaMemory* memory, LlamaSeqId seq) {
  LlamaPos real = real_fn.llama_memory_seq_pos_min(memory, seq);
  return spy_log->feign_pos_min >= 0 ? spy_log->feign_pos_min : real;
}

LlamaSampler* spy_greedy() {
  spy_log->samplers.emplace_back("greedy");
  return real_fn.llama_sampler_init_greedy();
}
LlamaSampler* spy_top_k(int32_t k) {
  spy_log->samplers.push_back(fmt::format("top_k {}", k));
  return real_fn.llama_sampler_init_top_k(k);
}
// fmt prints a float with the fewest digits that read back to it, so 0.95f is logged as 0.95.
LlamaSampler* spy_top_p(float p, size_t min_keep) {
  spy_log->samplers.push_back(fmt::format("top_p {} keep {}", p, min_keep));
  return real_fn.llama_sampler_init_top_p(p, min_keep);
}
LlamaSampler* spy_temp(float t) {
  spy_log->samplers.push_back(fmt::format("temp {}", t));
  return real_fn.llama_sampler_init_temp(t);
}
LlamaSampler* spy_dist(uint32_t seed) {
  spy_log->samplers.push_back(fmt::format("dist {}", seed));
  return real_fn.llama_sampler_init_dist(seed);
}
// Credits this chain with the tokens sampled since the previous free. If the first chain took 5
// and the second 3, the second free finds 8 in sampled and 5 counted, and pushes 3. This holds for
// chains used one after another, not interleaved.
void spy_sampler_free(LlamaSampler* sampler) {
  ++spy_log->chains_freed;
  size_t counted = 0;
  for (size_t n : spy_log->sampled_per_chain) counted += n;
  spy_log->sampled_per_chain.push_back(spy_log->sampled.size() - counted);
  real_fn.llama_sampler_free(sampler);
}

void spy_free_context(LlamaContext* context) {
  spy_log->frees.emplace_back("context");
  real_fn.llama_free(context);
}
void spy_free_model(LlamaModel* model) {
  spy_log->frees.emplace_back("model");
  real_fn.llama_model_free(model);
}

}  // namespace

// `real` must not itself be a spy: the saved table would then hold these wrappers, and each would
// call itself without end. Its lifetime is not extended here.
std::shared_ptr<const LlmEngineApi> spy_on_engine(const LlmEngineApi& real, SpyLog& log) {
  real_fn = real.fn;
  spy_log = &log;
  auto spy = std::make_shared<LlmEngineApi>();
  // Copies the whole table first, so the assignments below override single entries and the rest
  // stay bound.
  spy->fn = real.fn;
  spy->fn.llama_decode = &spy_decode;
  spy->fn.llama_sampler_sample = &spy_sample;
  spy->fn.llama_memory_clear = &spy_memory_clear;
  spy->fn.llama_memory_seq_rm = &spy_seq_rm;
  spy->fn.llama_memory_seq_pos_min = &spy_seq_pos_min;
  spy->fn.llama_sampler_init_greedy = &spy_greedy;
  spy->fn.llama_sampler_init_top_k = &spy_top_k;
  spy->fn.llama_sampler_init_top_p = &spy_top_p;
  spy->fn.llama_sampler_init_temp = &spy_temp;
  spy->fn.llama_sampler_init_dist = &spy_dist;
  spy->fn.llama_sampler_free = &spy_sampler_free;
  spy->fn.llama_free = &spy_free_context;
  spy->fn.llama_model_free = &spy_free_model;
  return spy;
}

}  // namespace tovu::llm::testdata
