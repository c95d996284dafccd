// Built for every x86-64 processor: only the functions between the target
// pragmas use AVX2, and they run only after cpu_has_avx2().
#include <algorithm>

#include "tensor/kernels.h"
#include "tensor/transpose_kernel.h"

#if defined(__x86_64__)
#include <immintrin.h>

#pragma GCC push_options
#pragma GCC target("avx2")

namespace tovu::tensor::kernels {
namespace {

// Elements [i, i + 8) of rows r .. r + 7 into dst, column by column.
void block8(const float* const* rows, size_t r, size_t i, float* dst, size_t dst_ld) {
  const __m256 v0 = _mm256_loadu_ps(rows[r] + i), v1 = _mm256_loadu_ps(rows[r + 1] + i);
  const __m256 v2 = _mm256_loadu_ps(rows[r + 2] + i), v3 = _mm256_loadu_ps(rows[r + 3] + i);
  const __m256 v4 = _mm256_loadu_ps(rows[r + 4] + i), v5 = _mm256_loadu_ps(rows[r + 5] + i);
  const __m256 v6 = _mm256_loadu_ps(rows[r + 6] + i), v7 = _mm256_loadu_ps(rows[r + 7] + i);
  const __m256 t0 = _mm256_unpacklo_ps(v0, v1), t1 = _mm256_unpackhi_ps(v0, v1);
  const __m256 t2 = _mm256_unpacklo_ps(v2, v3), t3 = _mm256_unpackhi_ps(v2, v3);
  const __m256 t4 = _mm256_unpacklo_ps(v4, v5), t5 = _mm256_unpackhi_ps(v4, v5);
  const __m256 t6 = _mm256_unpacklo_ps(v6, v7), t7 = _mm256_unpackhi_ps(v6, v7);
  const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xee);
  const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xee);
  const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xee);
  const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xee);
  float* d = dst + i * dst_ld + r;
  _mm256_storeu_ps(d, _mm256_permute2f128_ps(u0, u4, 0x20));
  _mm256_storeu_ps(d + dst_ld, _mm256_permute2f128_ps(u1, u5, 0x20));
  _mm256_storeu_ps(d + 2 * dst_ld, _mm256_permute2f128_ps(u2, u6, 0x20));
  _mm256_storeu_ps(d + 3 * dst_ld, _mm256_permute2f128_ps(u3, u7, 0x20));
  _mm256_storeu_ps(d + 4 * dst_ld, _mm256_permute2f128_ps(u0, u4, 0x31));
  _mm256_storeu_ps(d + 5 * dst_ld, _mm256_permute2f128_ps(u1, u5, 0x31));
  _mm256_storeu_ps(d + 6 * dst_ld, _mm256_permute2f128_ps(u2, u6, 0x31));
  _mm256_storeu_ps(d + 7 * dst_ld, _mm256_permute2f128_ps(u3, u7, 0x31));
}

}  // namespace

void transpose_rows_avx2(const float* const* rows, size_t count, size_t length, float* dst,
                         size_t dst_ld) {
  // A tile of 64 elements a row at a time, so that the destination rows it
  // writes stay cached while every row's part of them is filled.
  constexpr size_t kTile = 64;
  const size_t full_rows = count / 8 * 8;
  for (size_t i0 = 0; i0 < length; i0 += kTile) {
    const size_t end = std::min(length, i0 + kTile), full_end = i0 + (end - i0) / 8 * 8;
    for (size_t r = 0; r < full_rows; r += 8) {
      for (size_t i = i0; i < full_end; i += 8) block8(rows, r, i, dst, dst_ld);
      for (size_t q = r; q < r + 8; ++q) {
        for (size_t i = full_end; i < end; ++i) dst[i * dst_ld + q] = rows[q][i];
      }
    }
    for (size_t r = full_rows; r < count; ++r) {
      for (size_t i = i0; i < end; ++i) dst[i * dst_ld + r] = rows[r][i];
    }
  }
}

}  // namespace tovu::tensor::kernels

#pragma GCC pop_options

#else

namespace tovu::tensor::kernels {

void transpose_rows_avx2(const float* const* rows, size_t count, size_t length, float* dst,
                         size_t dst_ld) {
  transpose_rows_portable(rows, count, length, dst, dst_ld);
}

}  // namespace tovu::tensor::kernels

#endif
