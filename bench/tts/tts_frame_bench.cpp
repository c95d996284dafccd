// One whole frame of speech with 16-bit weights, at the realistic model size
// and with a deep flow language model (24 layers): the flow language model's
// step (transformer, end-of-speech logit, noise, flow network) and the
// codec's decode step of the frame before it, run side by side as the frame
// generator runs them, on 1 and 2 threads. The frame and each half timed
// alone are printed beside their two bounds measured in the same run: the
// time to stream every weight they read once from memory, and the time their
// multiply-adds take at the peak FMA rate of the widest vectors (a frame costs
// at least the larger of the two, and more where reading and arithmetic do
// not overlap); and the frame beside real time: it holds 80 ms of audio.
//
// The flow state holds a 125-position voice prompt and 20 text positions,
// and the codec state a few frames, before frames are timed. Preparing a
// chunk's text, those 20 positions through the flow model after the voice's,
// is timed beside them.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "arithmetic.h"
#include "platform/heap_reuse.h"
#include "tensor/elementwise.h"
#include "tensor/linalg.h"
#include "tensor/thread_pool.h"
#include "tensor/views.h"
#include "tts/frame_generator.h"
#include "tts/model/testing/test_model.h"
#include "tts/model/tts_model.h"
#include "weight_stream.h"

namespace {

using tovu::tensor::DType;
using tovu::tensor::Tensor;
using namespace tovu::tts::model;
using testing::TestModelSize;
using tovu::tts::FrameGenerator;
using Clock = std::chrono::steady_clock;

constexpr size_t kPrompt = 125, kText = 20, kWarmFrames = 4, kFrames = 8;
constexpr int kRounds = 7;
constexpr double kFrameMs = 80.0;

template <typename R>
auto must(R&& r) {
  if (!r) {
    if constexpr (requires { r.error().chain_text(); }) {
      fmt::print(stderr, "tts_frame_bench: {}\n", r.error().chain_text());
    } else {
      fmt::print(stderr, "tts_frame_bench: {}\n", r.error().message());
    }
    std::exit(1);
  }
  if constexpr (requires { std::forward<R>(r).value(); }) return std::forward<R>(r).value();
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Timing {
  std::vector<double> bound, flow_bound, codec_bound, whole, flow, codec, text;
  double flow_flops = 0.0, codec_flops = 0.0, peak = 0.0;
};

// A time beside its two bounds: reading `stream_ms` of weights once, and
// `flops` at the peak rate; and the ratio to the larger.
void print_line(const char* what, double ms, double stream_ms, double flops, double peak) {
  const double arithmetic_ms = peak > 0.0 ? flops / peak * 1e3 : 0.0;
  fmt::print(
      "    {:<24} {:7.2f} ms   bounds: streaming {:6.2f} ms, multiply-adds {:6.2f} ms "
      "({:.3f} GFLOP)   {:.2f}x the larger\n",
      what, ms, stream_ms, arithmetic_ms, flops / 1e9, ms / std::max(stream_ms, arithmetic_ms));
}

void print(const Timing& t, size_t threads) {
  const double f = median(t.whole);
  fmt::print("  {} thread{} (peak multiply-add rate {:.1f} GFLOP/s, {}):\n", threads,
             threads == 1 ? "" : "s", t.peak / 1e9,
             __builtin_cpu_supports("avx512f") ? "AVX-512" : "AVX2");
  print_line("one whole frame", f, median(t.bound), t.flow_flops + t.codec_flops, t.peak);
  print_line("flow-LM step alone", median(t.flow), median(t.flow_bound), t.flow_flops, t.peak);
  print_line("codec decode step alone", median(t.codec), median(t.codec_bound), t.codec_flops,
             t.peak);
  fmt::print("    the halves one after the other {:.2f} ms; {:.1f}x faster than real time\n",
             median(t.flow) + median(t.codec), kFrameMs / f);
  fmt::print("    a chunk's text, {} positions after the voice: {:.2f} ms ({:.2f} frames)\n", kText,
             median(t.text), median(t.text) / f);
}

// A generator continuing from `g`: the states are copies sharing its caches,
// so that every copy writes the same slots.
FrameGenerator continuing(const FrameGenerator& g) {
  FrameGenerator copy;
  copy.empty_text_embedding = g.empty_text_embedding;
  copy.flow_lm = g.flow_lm;
  copy.mimi = clone_mimi(g.mimi);
  copy.next_latent = g.next_latent;
  copy.flow_state = g.flow_state;
  copy.time_conditioning = g.time_conditioning;
  copy.codec_state = g.codec_state;
  copy.temperature = g.temperature;
  copy.eos_threshold = g.eos_threshold;
  copy.step = g.step;
  copy.max_frames = g.max_frames;
  copy.ahead = g.ahead;
  return copy;
}

void run(TestModelSize size, const char* name, DType dtype) {
  const Config config = testing::test_model_config(size);
  const WeightScope root = testing::test_model_scope(config, 1, dtype);
  const tovu::bench::FrameWeights parts = tovu::bench::frame_weights(root.table->tensors);
  const std::vector<const Tensor*> weights = parts.all();
  const TTSModel model = must(build_tts_model(config, LookupTableConditioner{}, root));

  // A chunk's generator as the driver prepares it, with a prompt in place of
  // the voice and the text.
  FrameGenerator ready;
  ready.flow_lm = model.flow_lm;
  ready.mimi = clone_mimi(model.mimi);
  ready.time_conditioning = must(tovu::tts::flow_time_conditioning(model));
  ready.empty_text_embedding = must(tovu::tensor::zeros({1, 0, model.d_model}));
  ready.temperature = model.temperature;
  ready.eos_threshold = model.eos_threshold;
  ready.max_frames = uint64_t{1} << 40;
  ready.next_latent = must(tovu::tensor::reshape(model.flow_lm.bos_emb, {1, 1, model.latent_dim}));
  // The voice's positions, then a chunk's text (timed below on copies of the
  // voice's state, as each chunk starts from it).
  const Tensor voice =
      must(tovu::tensor::affine(must(tovu::tensor::zeros({1, kPrompt, model.d_model})), 1.0, 0.1));
  const Tensor text =
      must(tovu::tensor::affine(must(tovu::tensor::zeros({1, kText, model.d_model})), 1.0, 0.2));
  must(fill_transformer_caches(model.flow_lm.transformer, voice, ready.flow_state));
  const ModelState voice_state = ready.flow_state;
  must(fill_transformer_caches(model.flow_lm.transformer, text, ready.flow_state));
  for (size_t k = 0; k < kWarmFrames; ++k) must(tovu::tts::next_frame(ready));
  // Every flow-LM weight is one multiply-add for the one new position; the
  // codec's layers give several steps each.
  const double flow_flops = 2.0 * tovu::bench::total_elements(parts.flow);
  const double codec_flops =
      2.0 * static_cast<double>(model.mimi.output_proj.numel()) +
      tovu::bench::decode_step_flops(
          model.mimi, must(tovu::tensor::zeros({1, model.mimi.output_proj.dim(0), 1})),
          [](auto&& r) { return must(std::forward<decltype(r)>(r)); });

  fmt::print(
      "\n{} model, {} weights: {:.0f} MB read per frame ({:.0f} MB flow-LM, {:.0f} MB codec)\n",
      name, tovu::tensor::dtype_name(dtype), tovu::bench::total_bytes(weights) / 1e6,
      tovu::bench::total_bytes(parts.flow) / 1e6, tovu::bench::total_bytes(parts.codec) / 1e6);
  for (size_t threads : {1, 2}) {
    tovu::tensor::set_thread_count(threads);
    Timing t;
    t.flow_flops = flow_flops;
    t.codec_flops = codec_flops;
    t.peak = tovu::bench::peak_fma_flops();
    for (int round = -1; round < kRounds; ++round) {
      // Round -1 warms caches, page tables and threads and is not counted.
      const double b = tovu::bench::stream_weights_seconds(weights) * 1e3;
      const double fb = tovu::bench::stream_weights_seconds(parts.flow) * 1e3;
      const double cb = tovu::bench::stream_weights_seconds(parts.codec) * 1e3;
      ModelState chunk = voice_state;
      auto start = Clock::now();
      must(fill_transformer_caches(model.flow_lm.transformer, text, chunk));
      const double text_ms = ms_since(start);
      // Each round continues from the same prepared generator.
      FrameGenerator whole = continuing(ready), halves = continuing(ready);
      for (size_t k = 0; k < kFrames; ++k) {
        start = Clock::now();
        must(tovu::tts::next_frame(whole));
        const double whole_ms = ms_since(start);
        start = Clock::now();
        const FlowLmStepResult step = must(tovu::tts::run_flow_step(halves, halves.next_latent));
        const double flow_ms = ms_since(start);
        start = Clock::now();
        must(tovu::tts::decode_frame(halves, step.latent, halves.step++));
        const double codec_ms = ms_since(start);
        halves.next_latent = must(tovu::tensor::unsqueeze(step.latent, 1));
        if (round < 0) continue;
        t.whole.push_back(whole_ms);
        t.flow.push_back(flow_ms);
        t.codec.push_back(codec_ms);
      }
      if (round < 0) continue;
      t.text.push_back(text_ms);
      t.bound.push_back(b);
      t.flow_bound.push_back(fb);
      t.codec_bound.push_back(cb);
    }
    print(t, threads);
  }
}

}  // namespace

int main() {
  // As the programs run the speech engine.
  tovu::platform::keep_freed_memory_for_reuse();
  fmt::print("one frame of speech ({} ms of audio); medians over {} rounds of {} frames\n",
             kFrameMs, kRounds, kFrames);
  run(TestModelSize::Realistic, "realistic", DType::BF16);
  run(TestModelSize::Realistic, "realistic", DType::F16);
  run(TestModelSize::Deep, "deep", DType::BF16);
  run(TestModelSize::Deep, "deep", DType::F16);
  return 0;
}
