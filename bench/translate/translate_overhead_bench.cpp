// The translation layer's own cost per utterance: the time translate_utterances
// spends outside the runtime's llama_decode and llama_sampler_sample calls
// (prompt building, tokenizing, clean-up, checks, bookkeeping), on a tiny
// model that answers every line acceptably at once.
//
// The share is that cost against what a realistic model spends on one line.
// The tiny model's vocabulary splits text into single characters, so its token
// counts say little; a line of a dub is rather 24 prompt tokens after the
// shared instructions and 16 answer tokens, which a 4B model on an eight-core
// desktop processor decodes at about 200 and 25 tokens a second.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <chrono>
#include <numeric>
#include <optional>

#include "llm/testdata/engine_spy.h"
#include "llm/testdata/tiny_gguf.h"
#include "testing/temp_dir.h"
#include "translate/translate_utterances.h"

namespace tovu::translate {
namespace {

using Clock = std::chrono::steady_clock;

constexpr double kRealisticNsPerUtterance = 24 * 5e6 + 16 * 40e6;

void BM_TranslationOverheadPerUtterance(benchmark::State& state) {
  const auto count = static_cast<size_t>(state.range(0));
  // One runtime thread: the decode time is not what is measured.
  setenv("LLM_RS_THREADS", "1", 1);
  tovu::testing::TempDir dir;
  llm::testdata::write_tiny_answer_model(
      dir.path() / "tiny.gguf",
      {" Gracias", " por", " ver", " este", " video", " hoy,", " amigo."});
  auto engine = llm::acquire_llm_engine(TOVU_LLAMA_DIR);
  if (!engine) {
    state.SkipWithError(engine.error().chain_text().c_str());
    return;
  }
  llm::testdata::SpyLog log;
  auto model =
      llm::load_llm_model(llm::testdata::spy_on_engine(**engine, log), dir.path() / "tiny.gguf", 0);
  if (!model) {
    state.SkipWithError(model.error().chain_text().c_str());
    return;
  }
  auto context = llm::create_llm_context(*model);
  if (!context) {
    state.SkipWithError(context.error().chain_text().c_str());
    return;
  }
  std::vector<std::string> texts;
  for (size_t i = 0; i < count; ++i) {
    texts.push_back(
        fmt::format("Line {}: thank you very much for watching this video today, friend.", i));
  }
  const TranslateProgressFn progress = [](float) { return true; };

  std::chrono::nanoseconds overhead{0};
  std::chrono::nanoseconds runtime{0};
  uint64_t decoded = 0;
  uint64_t utterances = 0;
  for (auto _ : state) {
    log.runtime_time = {};
    log.decode_sizes.clear();
    log.sampled.clear();
    auto start = Clock::now();
    auto slots = translate_utterances(*context, "es", texts, progress);
    auto elapsed = Clock::now() - start;
    if (slots.size() != count || !slots.back()) {
      state.SkipWithError("a line was not translated");
      return;
    }
    overhead += elapsed - log.runtime_time;
    runtime += log.runtime_time;
    decoded += std::accumulate(log.decode_sizes.begin(), log.decode_sizes.end(), uint64_t{0});
    utterances += count;
  }
  const double overhead_ns = static_cast<double>(overhead.count()) / utterances;
  const double tokens = static_cast<double>(decoded) / utterances;
  state.counters["overhead_us_per_utterance"] = overhead_ns / 1e3;
  state.counters["tiny_runtime_us_per_utterance"] =
      static_cast<double>(runtime.count()) / utterances / 1e3;
  state.counters["decoded_tokens_per_utterance"] = tokens;
  state.counters["share_of_realistic_runtime_pct"] = 100.0 * overhead_ns / kRealisticNsPerUtterance;
}
BENCHMARK(BM_TranslationOverheadPerUtterance)->Arg(1)->Arg(64)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tovu::translate

BENCHMARK_MAIN();
