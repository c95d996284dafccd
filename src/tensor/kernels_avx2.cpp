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

// One row at a time, front to back: the weights are read as one sequential
// stream, which the hardware prefetcher follows best (interleaving several rows
// measured slower, even with software prefetching). x stays in the L1 cache.
// Four accumulators keep four multiply-add chains in flight.
template <typename W>
void matvec(const Matvec& m, size_t begin, size_t end) {
  const auto* w = static_cast<const typename W::T*>(m.w);
  const float* x = m.x;
  const size_t k = m.k;
  for (size_t r = begin; r < end; ++r) {
    const typename W::T* row = w + r * m.ld;
    __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
    size_t i = 0;
    for (; i + 32 <= k; i += 32) {
      a0 = _mm256_fmadd_ps(W::load8(row + i), _mm256_loadu_ps(x + i), a0);
      a1 = _mm256_fmadd_ps(W::load8(row + i + 8), _mm256_loadu_ps(x + i + 8), a1);
      a2 = _mm256_fmadd_ps(W::load8(row + i + 16), _mm256_loadu_ps(x + i + 16), a2);
      a3 = _mm256_fmadd_ps(W::load8(row + i + 24), _mm256_loadu_ps(x + i + 24), a3);
    }
    for (; i + 8 <= k; i += 8) a0 = _mm256_fmadd_ps(W::load8(row + i), _mm256_loadu_ps(x + i), a0);
    float s = horizontal_sum(_mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3)));
    for (; i < k; ++i) s += W::widen(row[i]) * x[i];
    m.y[r] = m.bias ? s + m.bias[r] : s;
  }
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
