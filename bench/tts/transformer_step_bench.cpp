// One new position through a streaming transformer of the flow model's size
// (24 layers, width 1024, 16 heads, feed-forward 4096, 16-bit weights) after
// 200 cached positions, on 1 and 2 threads. A one-position step reads every
// weight once, so its time is bounded by the time to stream those weights
// from memory; that bound is measured in the same run, interleaved with the
// steps, by reading the same weight tensors over the same threads.
// A 32-position chunk (products of several rows and the per-head attention
// over them) is timed beside it.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include "tensor/thread_pool.h"
#include "tensor/views.h"
#include "tts/model/transformer.h"
#include "weight_stream.h"

namespace {

using tovu::tensor::DType;
using tovu::tensor::Tensor;
using namespace tovu::tts::model;

constexpr size_t kWidth = 1024, kHeads = 16, kFeedForward = 4096, kLayers = 24;
constexpr size_t kCached = 200, kChunk = 32;
constexpr int kRounds = 15;

template <typename R>
auto must(R&& r) {
  if (!r) {
    fmt::print(stderr, "transformer_step_bench: {}\n", r.error().message());
    std::exit(1);
  }
  return std::forward<R>(r).value();
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

Tensor random_f32(const tovu::tensor::Shape& shape, uint32_t& seed, float scale, float center) {
  Tensor t = must(Tensor::uninitialized(DType::F32, shape));
  float* p = t.mutable_data<float>();
  for (size_t i = 0, n = t.numel(); i < n; ++i) {
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    p[i] = center + scale * (static_cast<float>(seed) * (2.0f / 4294967296.0f) - 1.0f);
  }
  return t;
}

// The weights of the flow model's transformer, matrices stored as f16.
tovu::tensor::TensorMap make_weights() {
  tovu::tensor::TensorMap tensors;
  uint32_t seed = 12345;
  auto matrix = [&](size_t rows, size_t cols) {
    const float scale = 1.0f / std::sqrt(static_cast<float>(cols));
    return must(tovu::tensor::to_dtype(random_f32({rows, cols}, seed, scale, 0.0f), DType::F16));
  };
  for (size_t i = 0; i < kLayers; ++i) {
    const std::string p = fmt::format("flow_lm.transformer.layers.{}.", i);
    tensors.emplace(p + "self_attn.in_proj.weight", matrix(3 * kWidth, kWidth));
    tensors.emplace(p + "self_attn.out_proj.weight", matrix(kWidth, kWidth));
    tensors.emplace(p + "linear1.weight", matrix(kFeedForward, kWidth));
    tensors.emplace(p + "linear2.weight", matrix(kWidth, kFeedForward));
    for (const char* norm : {"norm1", "norm2"}) {
      tensors.emplace(p + norm + ".weight", random_f32({kWidth}, seed, 0.1f, 1.0f));
      tensors.emplace(p + norm + ".bias", random_f32({kWidth}, seed, 0.1f, 0.0f));
    }
  }
  return tensors;
}

std::vector<const Tensor*> matrices(const StreamingTransformer& t) {
  std::vector<const Tensor*> out;
  for (const StreamingTransformerLayer& l : t.layers) {
    for (const Tensor* w : {&l.self_attn.in_proj.weight, &l.self_attn.out_proj.weight,
                            &l.linear1.weight, &l.linear2.weight}) {
      out.push_back(w);
    }
  }
  return out;
}

// One call with `x` on a copy of the cached state (the copy shares the
// caches; every call writes the same slots after the cached positions).
double step_seconds(const StreamingTransformer& t, const ModelState& cached, const Tensor& x) {
  ModelState state = cached;
  const auto start = std::chrono::steady_clock::now();
  must(streaming_transformer_forward(t, x, state));
  return seconds_since(start);
}

}  // namespace

int main() {
  const StreamingTransformer transformer = must(build_streaming_transformer(
      kWidth, kHeads, kLayers, false, kFeedForward, std::nullopt, 10000.0f, "flow_lm.transformer",
      push_weight_prefix(root_weight_scope(make_weights()), "flow_lm.transformer")));
  const std::vector<const Tensor*> weights = matrices(transformer);
  size_t weight_bytes = 0;
  for (const Tensor* w : weights) weight_bytes += tovu::bench::tensor_bytes(*w);

  uint32_t seed = 99;
  const Tensor prompt = random_f32({1, kCached, kWidth}, seed, 1.0f, 0.0f);
  const Tensor one = random_f32({1, 1, kWidth}, seed, 1.0f, 0.0f);
  const Tensor chunk = random_f32({1, kChunk, kWidth}, seed, 1.0f, 0.0f);
  ModelState cached;
  auto start = std::chrono::steady_clock::now();
  must(streaming_transformer_forward(transformer, prompt, cached));
  const double prefill = seconds_since(start);

  fmt::print(
      "streaming transformer step: {} layers, width {}, {} heads, feed-forward {}, f16 "
      "weights ({:.0f} MB), after {} cached positions; median of {} rounds, and the fastest\n",
      kLayers, kWidth, kHeads, kFeedForward, weight_bytes / 1e6, kCached, kRounds);
  fmt::print("  ({} cached positions in one call: {:.0f} ms at the default thread count)\n",
             kCached, prefill * 1e3);

  for (size_t threads : {1, 2}) {
    tovu::tensor::set_thread_count(threads);
    std::vector<double> bound, step, chunk_own;
    for (int round = -1; round < kRounds; ++round) {
      // Round -1 warms caches, page tables and threads and is not counted.
      const double b = tovu::bench::stream_weights_seconds(weights);
      const double s = step_seconds(transformer, cached, one);
      const double c = step_seconds(transformer, cached, chunk);
      if (round < 0) continue;
      bound.push_back(b);
      step.push_back(s);
      chunk_own.push_back(c);
    }
    const double b = median(bound), s = median(step);
    const double b_best = *std::min_element(bound.begin(), bound.end());
    const double s_best = *std::min_element(step.begin(), step.end());
    fmt::print("\n{} thread{}:\n", threads, threads == 1 ? "" : "s");
    fmt::print("  streaming the weights once     {:7.2f} ms  ({:.1f} GB/s; best {:.2f} ms)\n",
               b * 1e3, weight_bytes / b / 1e9, b_best * 1e3);
    fmt::print(
        "  one new position               {:7.2f} ms  ({:.2f}x the bound; best {:.2f} ms, "
        "{:.2f}x)\n",
        s * 1e3, s / b, s_best * 1e3, s_best / b_best);
    fmt::print("  {} new positions               {:7.2f} ms\n", kChunk, median(chunk_own) * 1e3);
  }
  return 0;
}
