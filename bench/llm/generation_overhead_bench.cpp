// The binding's own cost per generated token: the time generate_one spends
// outside the runtime's llama_decode and llama_sampler_sample calls (its
// tokenizing, piece conversion, cache bookkeeping and sampler chain set-up
// count as ours), on the tiny scripted model that repeats "x" for as long as it
// is allowed to.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <optional>

#include "llm/generate.h"
#include "llm/testdata/engine_spy.h"
#include "llm/testdata/tiny_gguf.h"
#include "testing/temp_dir.h"

namespace tovu::llm {
namespace {

using Clock = std::chrono::steady_clock;

void BM_BindingOverheadPerToken(benchmark::State& state) {
  const auto budget = static_cast<uint64_t>(state.range(0));
  // One runtime thread: the decode time is not what is measured, and idle
  // worker threads spinning beside ours would only add noise.
  setenv("LLM_RS_THREADS", "1", 1);
  tovu::testing::TempDir dir;
  testdata::write_tiny_scripted_model(dir.path() / "tiny.gguf");
  auto engine = acquire_llm_engine(TOVU_LLAMA_DIR);
  if (!engine) {
    state.SkipWithError(engine.error().chain_text().c_str());
    return;
  }
  testdata::SpyLog log;
  auto model = load_llm_model(testdata::spy_on_engine(**engine, log), dir.path() / "tiny.gguf", 0);
  if (!model) {
    state.SkipWithError(model.error().chain_text().c_str());
    return;
  }
  auto context = create_llm_context(*model);
  if (!context) {
    state.SkipWithError(context.error().chain_text().c_str());
    return;
  }
  const SamplingOptions sampling{0.2f, 64, 0.95f, 24301};

  std::chrono::nanoseconds overhead{0};
  std::chrono::nanoseconds runtime{0};
  uint64_t tokens = 0;
  for (auto _ : state) {
    log.runtime_time = {};
    log.decode_sizes.clear();
    log.sampled.clear();
    auto start = Clock::now();
    auto text = generate_one(*context, "x", budget, sampling);
    auto elapsed = Clock::now() - start;
    if (!text || text->size() != 2 * budget) {
      state.SkipWithError("unexpected output");
      return;
    }
    overhead += elapsed - log.runtime_time;
    runtime += log.runtime_time;
    tokens += budget;
  }
  state.counters["overhead_ns_per_token"] = static_cast<double>(overhead.count()) / tokens;
  state.counters["runtime_ns_per_token"] = static_cast<double>(runtime.count()) / tokens;
}
BENCHMARK(BM_BindingOverheadPerToken)->Arg(32)->Arg(256)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tovu::llm

BENCHMARK_MAIN();
