// Built for every x86-64 processor: only the functions between the target
// pragmas use AVX2 and FMA, and they run only after cpu_has_avx2().
#include <cstdint>

#include "tensor/elu_kernel.h"
#include "tensor/kernels.h"

#if defined(__x86_64__)
#include <immintrin.h>

#pragma GCC push_options
#pragma GCC target("avx2,fma")

namespace tovu::tensor::kernels {
namespace {

// 2^(i / 32) as a double, less i / 32 in its exponent field: adding the
// integer part of the scaled argument there gives 2^(k / 32).
alignas(64) constexpr uint64_t kExp2Table[32] = {
    0x3ff0000000000000, 0x3fefd9b0d3158574, 0x3fefb5586cf9890f, 0x3fef9301d0125b51,
    0x3fef72b83c7d517b, 0x3fef54873168b9aa, 0x3fef387a6e756238, 0x3fef1e9df51fdee1,
    0x3fef06fe0a31b715, 0x3feef1a7373aa9cb, 0x3feedea64c123422, 0x3feece086061892d,
    0x3feebfdad5362a27, 0x3feeb42b569d4f82, 0x3feeab07dd485429, 0x3feea47eb03a5585,
    0x3feea09e667f3bcd, 0x3fee9f75e8ec5f74, 0x3feea11473eb0187, 0x3feea589994cce13,
    0x3feeace5422aa0db, 0x3feeb737b0cdc5e5, 0x3feec49182a3f090, 0x3feed503b23e255d,
    0x3feee89f995ad3ad, 0x3feeff76f2fb5e47, 0x3fef199bdd85529c, 0x3fef3720dcef9069,
    0x3fef5818dcfba487, 0x3fef7c97337b9b5f, 0x3fefa4afa2a490da, 0x3fefd0765b6e4540,
};

// expf of four values between -88 and 0, widened to double.
__m256d exp_of(__m128 x) {
  const __m256d inv_ln2_n = _mm256_set1_pd(0x1.71547652b82fep+0 * 32);
  const __m256d shift = _mm256_set1_pd(0x1.8p+52);
  const __m256d xd = _mm256_cvtps_pd(x);
  __m256d kd = _mm256_fmadd_pd(inv_ln2_n, xd, shift);
  const __m256i ki = _mm256_castpd_si256(kd);
  kd = _mm256_sub_pd(kd, shift);
  const __m256d r = _mm256_fmsub_pd(inv_ln2_n, xd, kd);
  const __m256i index = _mm256_and_si256(ki, _mm256_set1_epi64x(31));
  __m256i t = _mm256_i64gather_epi64(reinterpret_cast<const long long*>(kExp2Table), index, 8);
  t = _mm256_add_epi64(t, _mm256_slli_epi64(ki, 47));
  const __m256d s = _mm256_castsi256_pd(t);
  const __m256d z = _mm256_fmadd_pd(r, _mm256_set1_pd(0x1.c6af84b912394p-5 / 32 / 32 / 32),
                                    _mm256_set1_pd(0x1.ebfce50fac4f3p-3 / 32 / 32));
  __m256d y = _mm256_fmadd_pd(r, _mm256_set1_pd(0x1.62e42ff0c52d6p-1 / 32), _mm256_set1_pd(1.0));
  y = _mm256_fmadd_pd(z, _mm256_mul_pd(r, r), y);
  return _mm256_mul_pd(y, s);
}

__m256 elu8(__m256 x, __m256 alpha) {
  // Below -88 the exponential is under 2^-126, so minus one it is -1 exactly,
  // as it is at -88; positive and NaN lanes are replaced below.
  const __m256 clamped =
      _mm256_min_ps(_mm256_max_ps(x, _mm256_set1_ps(-88.0f)), _mm256_setzero_ps());
  const __m128 lo = _mm256_cvtpd_ps(exp_of(_mm256_castps256_ps128(clamped)));
  const __m128 hi = _mm256_cvtpd_ps(exp_of(_mm256_extractf128_ps(clamped, 1)));
  const __m256 e = _mm256_set_m128(hi, lo);
  __m256 y = _mm256_mul_ps(alpha, _mm256_sub_ps(e, _mm256_set1_ps(1.0f)));
  y = _mm256_blendv_ps(y, x, _mm256_cmp_ps(x, _mm256_setzero_ps(), _CMP_GT_OQ));
  // NaN comes out quieted, as expf(NaN) - 1 gives it.
  return _mm256_blendv_ps(y, _mm256_add_ps(x, x), _mm256_cmp_ps(x, x, _CMP_UNORD_Q));
}

}  // namespace

void elu_avx2(const float* x, size_t n, float alpha, float* out) {
  const __m256 a = _mm256_set1_ps(alpha);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(out + i, elu8(_mm256_loadu_ps(x + i), a));
  if (i < n) {
    alignas(32) float in[8] = {}, res[8];
    for (size_t j = i; j < n; ++j) in[j - i] = x[j];
    _mm256_store_ps(res, elu8(_mm256_load_ps(in), a));
    for (size_t j = i; j < n; ++j) out[j] = res[j - i];
  }
}

}  // namespace tovu::tensor::kernels

#pragma GCC pop_options

#else

namespace tovu::tensor::kernels {

void elu_avx2(const float* x, size_t n, float alpha, float* out) { elu_portable(x, n, alpha, out); }

}  // namespace tovu::tensor::kernels

#endif
