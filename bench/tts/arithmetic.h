#pragma once

// The other bound on a step, beside reading its weights: its multiply-adds at
// this machine's peak FMA rate, measured on the tensor layer's threads.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <vector>

#include "tensor/tensor.h"
#include "tensor/thread_pool.h"
#include "tts/model/mimi.h"
#include "tts/model/model_state.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tovu::bench {

#if defined(__x86_64__)
// Ten independent multiply-add chains of eight lanes: more than the FMA
// units' latency times their throughput, so the loop runs at their peak.
__attribute__((target("avx2,fma"))) inline float fma_loop(size_t rounds) {
  __m256 a[10];
  for (int i = 0; i < 10; ++i) a[i] = _mm256_set1_ps(0.001f * static_cast<float>(i));
  const __m256 m = _mm256_set1_ps(0.999999f), c = _mm256_set1_ps(1e-7f);
  for (size_t r = 0; r < rounds; ++r) {
    for (int i = 0; i < 10; ++i) a[i] = _mm256_fmadd_ps(a[i], m, c);
  }
  __m256 s = a[0];
  for (int i = 1; i < 10; ++i) s = _mm256_add_ps(s, a[i]);
  float out[8];
  _mm256_storeu_ps(out, s);
  return out[0];
}
#endif

// Floating-point operations per second of multiply-adds on every thread of the
// pool at once: the most of one round of several.
inline double peak_fma_flops() {
#if defined(__x86_64__)
  if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma")) return 0.0;
  constexpr size_t kRoundsPerCall = size_t{1} << 19;
  const size_t threads = tensor::thread_count();
  std::vector<float> sink(threads);
  // Short rounds, many of them: on a shared machine the best one is the one no
  // other process interrupted.
  double best = 0.0;
  for (int round = 0; round < 40; ++round) {
    const auto start = std::chrono::steady_clock::now();
    tensor::parallel_for(threads, [&](size_t t) { sink[t] += fma_loop(kRoundsPerCall); });
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    best = std::max(best, static_cast<double>(threads * kRoundsPerCall) * 10 * 8 * 2 / seconds);
  }
  volatile float keep = sink[0];
  (void)keep;
  return best;
#else
  return 0.0;
#endif
}

// What bounds a part of a step: its floating-point operations (two per
// multiply-add) and the weights it reads.
struct PartCost {
  double flops = 0.0;
  std::vector<const tensor::Tensor*> weights;
};

// The cost of one call of a codec decoder layer that gives out_steps steps
// from in_steps.
inline void add_layer_cost(const tts::model::StreamLayer& layer, size_t in_steps, size_t out_steps,
                           PartCost& cost) {
  using namespace tts::model;
  if (const auto* conv = dynamic_cast<const StreamConv1d*>(&layer)) {
    cost.flops += 2.0 * static_cast<double>(conv->weight.numel() * out_steps);
    cost.weights.push_back(&conv->weight);
  } else if (const auto* tconv = dynamic_cast<const StreamConvTr1d*>(&layer)) {
    cost.flops += 2.0 * static_cast<double>(tconv->weight.numel() * in_steps);
    cost.weights.push_back(&tconv->weight);
  } else if (const auto* block = dynamic_cast<const ConvResBlock*>(&layer)) {
    for (const auto& inner : block->layers) add_layer_cost(*inner, in_steps, out_steps, cost);
  }
}

// The cost of a codec transformer over `steps` new steps.
inline PartCost transformer_cost(const tts::model::MimiTransformer& t, size_t steps) {
  PartCost cost;
  for (const tts::model::StreamingTransformerLayer& layer : t.transformer.layers) {
    for (const tts::model::Linear* l :
         {&layer.self_attn.in_proj, &layer.self_attn.out_proj, &layer.linear1, &layer.linear2}) {
      cost.flops += 2.0 * static_cast<double>(l->weight.numel() * steps);
      cost.weights.push_back(&l->weight);
    }
  }
  return cost;
}

// The floating-point operations of one codec decode step from the quantizer's
// output (x [1, dimension, 1]): its layers are run once on a fresh state to
// learn how many steps each gives.
template <typename Must>
double decode_step_flops(const tts::model::Mimi& mimi, const tensor::Tensor& x, Must must) {
  using namespace tts::model;
  ModelState state;
  tensor::Tensor y = mimi.upsample ? must(streaming_convtr1d_forward(*mimi.upsample, x, state)) : x;
  PartCost cost;
  if (mimi.upsample) add_layer_cost(*mimi.upsample, x.dim(2), y.dim(2), cost);
  cost.flops += transformer_cost(mimi.decoder_transformer, y.dim(2)).flops;
  y = must(mimi_transformer_forward(mimi.decoder_transformer, y, state)).front();
  for (const auto& layer : mimi.decoder.layers) {
    const size_t in_steps = y.dim(2);
    y = must(layer->forward(y, state, 0));
    add_layer_cost(*layer, in_steps, y.dim(2), cost);
  }
  return cost.flops;
}

}  // namespace tovu::bench
