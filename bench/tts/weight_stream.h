#pragma once

// The time to read a set of weights once from memory, split over the tensor
// layer's threads the way the matrix-vector kernels read them: the bound on
// any step that reads each of those weights once.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tensor/safetensors.h"
#include "tensor/tensor.h"
#include "tensor/thread_pool.h"
#include "tensor/vector_intrinsics.h"

namespace tovu::bench {

#if defined(__x86_64__)
// Integer adds: reading the bytes is the point, and float adds of arbitrary
// bit patterns could meet slow denormals. Four independent sums, as the
// roofline tool's probe keeps.
__attribute__((target("avx2"))) inline uint32_t read_avx2(const std::byte* p, size_t bytes) {
  __m256i a = _mm256_setzero_si256(), b = a, c = a, d = a;
  size_t i = 0;
  for (; i + 128 <= bytes; i += 128) {
    a = _mm256_add_epi32(a, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)));
    b = _mm256_add_epi32(b, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 32)));
    c = _mm256_add_epi32(c, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 64)));
    d = _mm256_add_epi32(d, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 96)));
  }
  const __m256i s = _mm256_add_epi32(_mm256_add_epi32(a, b), _mm256_add_epi32(c, d));
  return static_cast<uint32_t>(_mm256_extract_epi32(s, 0) + _mm256_extract_epi32(s, 7));
}

__attribute__((target("avx512f"))) inline uint32_t read_avx512(const std::byte* p, size_t bytes) {
  __m512i a = _mm512_setzero_si512(), b = a, c = a, d = a;
  size_t i = 0;
  for (; i + 256 <= bytes; i += 256) {
    a = _mm512_add_epi32(a, _mm512_loadu_si512(p + i));
    b = _mm512_add_epi32(b, _mm512_loadu_si512(p + i + 64));
    c = _mm512_add_epi32(c, _mm512_loadu_si512(p + i + 128));
    d = _mm512_add_epi32(d, _mm512_loadu_si512(p + i + 192));
  }
  return static_cast<uint32_t>(
      _mm512_reduce_add_epi32(_mm512_add_epi32(_mm512_add_epi32(a, b), _mm512_add_epi32(c, d))));
}
#endif

inline uint32_t read_portable(const std::byte* p, size_t bytes) {
  uint64_t s = 0;
  for (size_t i = 0; i + 8 <= bytes; i += 8) {
    uint64_t v;
    std::memcpy(&v, p + i, 8);
    s += v;
  }
  return static_cast<uint32_t>(s);
}

inline size_t tensor_bytes(const tensor::Tensor& t) {
  return t.numel() * tensor::dtype_size(t.dtype());
}

// Reads every tensor once, in one pass over the pool's threads: the tensors'
// bytes, taken in turn, are cut into one even share per thread, so that each
// thread reads one run of memory after another with nothing to wait for in
// between, as a product that streams its weights does.
inline double stream_weights_seconds(const std::vector<const tensor::Tensor*>& weights) {
#if defined(__x86_64__)
  static const auto read = __builtin_cpu_supports("avx512f") ? read_avx512
                           : __builtin_cpu_supports("avx2")  ? read_avx2
                                                             : read_portable;
#else
  static const auto read = read_portable;
#endif
  std::vector<size_t> ends;
  size_t total = 0;
  for (const tensor::Tensor* w : weights) ends.push_back(total += tensor_bytes(*w));
  const size_t threads = tensor::thread_count();
  std::vector<uint32_t> sink(threads);
  const auto start = std::chrono::steady_clock::now();
  tensor::parallel_for(threads, [&](size_t t) {
    const size_t begin = total * t / threads, end = total * (t + 1) / threads;
    // The first tensor that ends past `begin`, then each one in turn.
    size_t i =
        static_cast<size_t>(std::upper_bound(ends.begin(), ends.end(), begin) - ends.begin());
    for (size_t at = begin; at < end; ++i) {
      const size_t first = i == 0 ? 0 : ends[i - 1];
      const size_t stop = std::min(end, ends[i]);
      sink[t] += read(weights[i]->bytes() + (at - first), stop - at);
      at = stop;
    }
  });
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  volatile uint32_t keep = sink[0];
  (void)keep;
  return s;
}

inline size_t total_bytes(const std::vector<const tensor::Tensor*>& weights) {
  size_t bytes = 0;
  for (const tensor::Tensor* w : weights) bytes += tensor_bytes(*w);
  return bytes;
}

inline double total_elements(const std::vector<const tensor::Tensor*>& weights) {
  double n = 0.0;
  for (const tensor::Tensor* w : weights) n += static_cast<double>(w->numel());
  return n;
}

// The stored weights of a speech model that one frame reads, for the flow
// language model (all but the text embedding, the speaker projection and the
// time embedders, which run once per chunk) and for the codec's decoding half.
struct FrameWeights {
  std::vector<const tensor::Tensor*> flow;
  std::vector<const tensor::Tensor*> codec;

  std::vector<const tensor::Tensor*> all() const {
    std::vector<const tensor::Tensor*> both = flow;
    both.insert(both.end(), codec.begin(), codec.end());
    return both;
  }
};

inline FrameWeights frame_weights(const tensor::TensorMap& tensors) {
  const std::vector<std::string> flow = {"flow_lm.flow_net.",     "flow_lm.transformer.",
                                         "flow_lm.input_linear.", "flow_lm.out_norm.",
                                         "flow_lm.out_eos.",      "flow_lm.emb_"};
  const std::vector<std::string> codec = {"mimi.decoder.", "mimi.decoder_transformer.",
                                          "mimi.quantizer.", "mimi.upsample."};
  auto any_prefix = [](const std::string& name, const std::vector<std::string>& prefixes) {
    return std::any_of(prefixes.begin(), prefixes.end(),
                       [&](const std::string& p) { return name.starts_with(p); });
  };
  FrameWeights out;
  for (const auto& [name, t] : tensors) {
    if (name.starts_with("flow_lm.flow_net.time_embed.")) continue;
    if (any_prefix(name, flow)) out.flow.push_back(&t);
    if (any_prefix(name, codec)) out.codec.push_back(&t);
  }
  return out;
}

}  // namespace tovu::bench
