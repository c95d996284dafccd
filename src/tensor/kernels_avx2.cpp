// Built for every x86-64 processor: only the functions between the target
// pragmas use AVX2, FMA and F16C, and they run only after cpu_has_avx2().
#include <cstdint>

#include "tensor/half.h"
#include "tensor/kernels.h"

#if defined(__x86_64__)
#include <immintrin.h>

#pragma GCC push_options
#pragma GCC target("avx2,fma,f16c")

namespace tovu::tensor::kernels {
namespace {

struct F32 {
  using T = float;
  static __m256 load8(const float* p) { return _mm256_loadu_ps(p); }
  static float widen(float v) { return v; }
};
struct F16 {
  using T = uint16_t;
  static __m256 load8(const uint16_t* p) {
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  }
  static float widen(uint16_t v) { return f16_to_f32(v); }
};
struct BF16 {
  using T = uint16_t;
  static __m256 load8(const uint16_t* p) {
    __m256i wide = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    return _mm256_castsi256_ps(_mm256_slli_epi32(wide, 16));
  }
  static float widen(uint16_t v) { return bf16_to_f32(v); }
};

float horizontal_sum(__m256 v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}

// How far ahead of the weights being multiplied their cache lines are asked
// for. The hardware prefetcher alone keeps too few lines in flight behind the
// kernel's arithmetic: asking 1 KiB ahead made products of 16-bit weights
// 20-40% faster on one and two threads, closer to the time of reading the
// bytes alone; 512 B gained less and 2-4 KiB no more.
constexpr size_t kPrefetchBytes = 1024;

// Asks for the cache lines kPrefetchBytes past the `bytes` starting at p.
inline void prefetch_ahead(const void* p, size_t bytes) {
  const char* line = static_cast<const char*>(p) + kPrefetchBytes;
  for (size_t b = 0; b < bytes; b += 64) _mm_prefetch(line + b, _MM_HINT_T0);
}

// One row at a time, front to back: the weights are read as one sequential
// stream, which the hardware prefetcher follows best (interleaving several rows
// measured slower). x stays in the L1 cache.
// Four accumulators keep four multiply-add chains in flight. Up to two inputs
// share each weight load; each input's sums run as they would alone.
// The four running sums of one input, lane l of sum q holding the products
// of elements 32 i + 8 q + l.
struct Sums {
  __m256 a0, a1, a2, a3;

  Sums() : a0(_mm256_setzero_ps()), a1(a0), a2(a0), a3(a0) {}

  void add32(__m256 w0, __m256 w1, __m256 w2, __m256 w3, const float* x) {
    a0 = _mm256_fmadd_ps(w0, _mm256_loadu_ps(x), a0);
    a1 = _mm256_fmadd_ps(w1, _mm256_loadu_ps(x + 8), a1);
    a2 = _mm256_fmadd_ps(w2, _mm256_loadu_ps(x + 16), a2);
    a3 = _mm256_fmadd_ps(w3, _mm256_loadu_ps(x + 24), a3);
  }

  template <typename W>
  float total(const typename W::T* row, const float* x, size_t i, size_t k) const {
    float s = horizontal_sum(_mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3)));
    for (; i < k; ++i) s += W::widen(row[i]) * x[i];
    return s;
  }
};

template <typename W, size_t Inputs>
void matvec_inputs(const Matvec& m, const float* x, float* y, size_t begin, size_t end) {
  static_assert(Inputs == 1 || Inputs == 2);
  const auto* w = static_cast<const typename W::T*>(m.w);
  const size_t k = m.k;
  const float* x1 = x + (Inputs - 1) * k;
  for (size_t r = begin; r < end; ++r) {
    const typename W::T* row = w + r * m.ld;
    Sums s0, s1;
    size_t i = 0;
    for (; i + 32 <= k; i += 32) {
      prefetch_ahead(row + i, 32 * sizeof(typename W::T));
      const __m256 w0 = W::load8(row + i), w1 = W::load8(row + i + 8);
      const __m256 w2 = W::load8(row + i + 16), w3 = W::load8(row + i + 24);
      s0.add32(w0, w1, w2, w3, x + i);
      if constexpr (Inputs == 2) s1.add32(w0, w1, w2, w3, x1 + i);
    }
    for (; i + 8 <= k; i += 8) {
      const __m256 w0 = W::load8(row + i);
      s0.a0 = _mm256_fmadd_ps(w0, _mm256_loadu_ps(x + i), s0.a0);
      if constexpr (Inputs == 2) s1.a0 = _mm256_fmadd_ps(w0, _mm256_loadu_ps(x1 + i), s1.a0);
    }
    const float bias = m.bias ? m.bias[r] : 0.0f;
    const float t0 = s0.template total<W>(row, x, i, k);
    y[r] = m.bias ? t0 + bias : t0;
    if constexpr (Inputs == 2) {
      const float t1 = s1.template total<W>(row, x1, i, k);
      y[m.y_ld + r] = m.bias ? t1 + bias : t1;
    }
  }
}

template <typename W>
void matvec(const Matvec& m, size_t begin, size_t end) {
  size_t input = 0;
  for (; input + 2 <= m.inputs; input += 2) {
    matvec_inputs<W, 2>(m, m.x + input * m.k, m.y + input * m.y_ld, begin, end);
  }
  if (input < m.inputs) matvec_inputs<W, 1>(m, m.x + input * m.k, m.y + input * m.y_ld, begin, end);
}

template <typename W>
void widen(const void* w, size_t ld, size_t k, size_t begin, size_t end, float* out) {
  const auto* p = static_cast<const typename W::T*>(w);
  for (size_t r = begin; r < end; ++r) {
    const typename W::T* row = p + r * ld;
    float* o = out + (r - begin) * k;
    size_t i = 0;
    for (; i + 8 <= k; i += 8) _mm256_storeu_ps(o + i, W::load8(row + i));
    for (; i < k; ++i) o[i] = W::widen(row[i]);
  }
}

}  // namespace

void matvec_rows_avx2(const Matvec& m, size_t begin, size_t end) {
  if (m.w_dtype == DType::F16) return matvec<F16>(m, begin, end);
  if (m.w_dtype == DType::BF16) return matvec<BF16>(m, begin, end);
  matvec<F32>(m, begin, end);
}

void widen_rows_avx2(const void* w, DType w_dtype, size_t ld, size_t k, size_t begin, size_t end,
                     float* out) {
  if (w_dtype == DType::F16) return widen<F16>(w, ld, k, begin, end, out);
  return widen<BF16>(w, ld, k, begin, end, out);
}

}  // namespace tovu::tensor::kernels

#pragma GCC pop_options

#else

namespace tovu::tensor::kernels {

void matvec_rows_avx2(const Matvec& m, size_t begin, size_t end) {
  matvec_rows_portable(m, begin, end);
}

void widen_rows_avx2(const void* w, DType w_dtype, size_t ld, size_t k, size_t begin, size_t end,
                     float* out) {
  widen_rows_portable(w, w_dtype, ld, k, begin, end, out);
}

}  // namespace tovu::tensor::kernels

#endif
