#pragma once

// The other bound on a step, beside reading its weights: its multiply-adds at
// this machine's peak FMA rate, measured on the tensor layer's threads.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <vector>

#include "tensor/tensor.h"
#include "tensor/thread_pool.h"
#include "tensor/vector_intrinsics.h"
#include "tts/model/mimi.h"
#include "tts/model/model_state.h"

namespace tovu::bench {

#if defined(__x86_64__)
// Twelve independent multiply-add chains, each in a register of its own (an
// array of accumulators may be kept on the stack, and the loop then runs at
// the store-to-load latency): more chains than the FMA units' latency times
// their throughput, so the loop runs at their peak. Each chain starts from a
// value of its own: chains that start alike compute the same values, and the
// compiler keeps one of them, whose latency the loop then runs at (while the
// rate counts all twelve: 1.4 times the peak on this machine). V is __m256 or
// __m512.
#define TOVU_FMA_CHAINS(V, set1, fmadd, add)                                             \
  const V x = set1(1.0001f), y = set1(0.9999f);                                          \
  V c0 = set1(0.0f), c1 = set1(1.0f), c2 = set1(2.0f), c3 = set1(3.0f), c4 = set1(4.0f), \
    c5 = set1(5.0f), c6 = set1(6.0f), c7 = set1(7.0f), c8 = set1(8.0f), c9 = set1(9.0f), \
    c10 = set1(10.0f), c11 = set1(11.0f);                                                \
  for (size_t r = 0; r < rounds; ++r) {                                                  \
    c0 = fmadd(x, y, c0);                                                                \
    c1 = fmadd(x, y, c1);                                                                \
    c2 = fmadd(x, y, c2);                                                                \
    c3 = fmadd(x, y, c3);                                                                \
    c4 = fmadd(x, y, c4);                                                                \
    c5 = fmadd(x, y, c5);                                                                \
    c6 = fmadd(x, y, c6);                                                                \
    c7 = fmadd(x, y, c7);                                                                \
    c8 = fmadd(x, y, c8);                                                                \
    c9 = fmadd(x, y, c9);                                                                \
    c10 = fmadd(x, y, c10);                                                              \
    c11 = fmadd(x, y, c11);                                                              \
  }                                                                                      \
  const V s = add(add(add(add(c0, c1), add(c2, c3)), add(add(c4, c5), add(c6, c7))),     \
                  add(add(c8, c9), add(c10, c11)));

// The FLOP of one round: twelve multiply-adds of `lanes` lanes, two each.
constexpr double round_flops(size_t lanes) { return 12.0 * 2.0 * static_cast<double>(lanes); }

__attribute__((target("avx2,fma"))) inline float fma_loop_avx2(size_t rounds) {
  TOVU_FMA_CHAINS(__m256, _mm256_set1_ps, _mm256_fmadd_ps, _mm256_add_ps)
  return _mm256_cvtss_f32(s);
}

__attribute__((target("avx512f"))) inline float fma_loop_avx512(size_t rounds) {
  TOVU_FMA_CHAINS(__m512, _mm512_set1_ps, _mm512_fmadd_ps, _mm512_add_ps)
  return _mm512_cvtss_f32(s);
}
#undef TOVU_FMA_CHAINS
#endif

// Floating-point operations per second of multiply-adds on every thread of the
// pool at once, with the widest vectors the processor has: the most of one
// round of several.
inline double peak_fma_flops() {
#if defined(__x86_64__)
  if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma")) return 0.0;
  const bool wide = __builtin_cpu_supports("avx512f");
  const auto loop = wide ? fma_loop_avx512 : fma_loop_avx2;
  const double flops_per_round = round_flops(wide ? 16 : 8);
  constexpr size_t kRoundsPerCall = size_t{1} << 20;
  const size_t threads = tensor::thread_count();
  std::vector<float> sink(threads);
  // Short rounds, many of them: on a shared machine the best one is the one no
  // other process interrupted.
  double best = 0.0;
  for (int round = 0; round < 40; ++round) {
    const auto start = std::chrono::steady_clock::now();
    tensor::parallel_for(threads, [&](size_t t) { sink[t] += loop(kRoundsPerCall); });
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    best =
        std::max(best, static_cast<double>(threads * kRoundsPerCall) * flops_per_round / seconds);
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
