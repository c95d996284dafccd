// Built for every x86-64 processor: only the code between the target pragmas
// uses AVX-512, and it runs only where avx512_kernels() is not null.
#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include "tensor/kernels.h"

#include "tensor/vector_intrinsics.h"

#if defined(__x86_64__)

// Every header is included above the target region, so that no inline
// function of theirs is compiled for AVX-512 and then linked into other code.
#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512vl,avx2,fma,f16c")

#include "tensor/kernel_loops.h"
#include "tensor/lane_sum.h"

namespace tovu::tensor::kernels {
namespace {

__m256 low_half(__m512 v) { return _mm512_castps512_ps256(v); }
__m256 high_half(__m512 v) {
  return _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1));
}

// 32 values as two vectors of sixteen. A tile of three inputs by four weight
// rows keeps 24 vectors of sums, six of inputs and two of weights in the 32
// registers (four inputs by two or three rows measured half as fast).
struct Avx512 {
  static constexpr size_t kTileInputs = 3, kTileRows = 4;
  struct Block {
    __m512 lo, hi;
  };

  static Block zero() { return {_mm512_setzero_ps(), _mm512_setzero_ps()}; }
  static Block load(const float* p) { return {_mm512_loadu_ps(p), _mm512_loadu_ps(p + 16)}; }
  static void store(float* p, const Block& b) {
    _mm512_storeu_ps(p, b.lo);
    _mm512_storeu_ps(p + 16, b.hi);
  }
  static __m256i load16(const uint16_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  }
  static __m512 bf16_to_f32(__m256i v) {
    return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(v), 16));
  }
  static Block load_f16(const uint16_t* p) {
    return {_mm512_cvtph_ps(load16(p)), _mm512_cvtph_ps(load16(p + 16))};
  }
  static Block load_bf16(const uint16_t* p) {
    return {bf16_to_f32(load16(p)), bf16_to_f32(load16(p + 16))};
  }
  // Lanes [0, count) of the two halves, zeros past them.
  static __mmask16 mask_lo(size_t count) {
    return static_cast<__mmask16>(count >= 16 ? 0xffff : (1u << count) - 1);
  }
  static __mmask16 mask_hi(size_t count) {
    return static_cast<__mmask16>(count <= 16 ? 0 : (1u << (count - 16)) - 1);
  }
  static Block load_part(const float* p, size_t count) {
    return {_mm512_maskz_loadu_ps(mask_lo(count), p),
            _mm512_maskz_loadu_ps(mask_hi(count), p + 16)};
  }
  static __m256i load16_part(const uint16_t* p, __mmask16 mask) {
    return _mm256_maskz_loadu_epi16(mask, p);
  }
  static Block load_f16_part(const uint16_t* p, size_t count) {
    return {_mm512_cvtph_ps(load16_part(p, mask_lo(count))),
            _mm512_cvtph_ps(load16_part(p + 16, mask_hi(count)))};
  }
  static Block load_bf16_part(const uint16_t* p, size_t count) {
    return {bf16_to_f32(load16_part(p, mask_lo(count))),
            bf16_to_f32(load16_part(p + 16, mask_hi(count)))};
  }

  static void fma(Block& acc, const Block& w, const Block& x) {
    acc.lo = _mm512_fmadd_ps(w.lo, x.lo, acc.lo);
    acc.hi = _mm512_fmadd_ps(w.hi, x.hi, acc.hi);
  }

  static float total(const Block& p) {
    return add_eight_lanes(_mm256_add_ps(_mm256_add_ps(low_half(p.lo), high_half(p.lo)),
                                         _mm256_add_ps(low_half(p.hi), high_half(p.hi))));
  }

  // Three rows by two groups of sixteen lanes keep 24 vectors of sums.
  static constexpr size_t kOuterRows = 3, kOuterGroups = 2, kLanes = 16;
  // 24 sums, the lane vectors and a broadcast scalar fill the 32 registers.
  static constexpr size_t kChainSums = 24;
  using Lanes = __m512;
  static Lanes lanes_zero() { return _mm512_setzero_ps(); }
  static Lanes lanes_load(const float* p) { return _mm512_loadu_ps(p); }
  static Lanes lanes_load_part(const float* p, size_t count) {
    return _mm512_maskz_loadu_ps(mask_lo(count), p);
  }
  static Lanes lanes_broadcast(float v) { return _mm512_set1_ps(v); }
  static Lanes lanes_fma(Lanes w, Lanes x, Lanes acc) { return _mm512_fmadd_ps(w, x, acc); }
  static Lanes lanes_add(Lanes a, Lanes b) { return _mm512_add_ps(a, b); }
  static void lanes_store(float* p, Lanes v, size_t count) {
    _mm512_mask_storeu_ps(p, mask_lo(count), v);
  }
};

// Sixteen floats as two vectors of eight doubles, for the ELU.
struct Avx512Elu {
  static constexpr size_t kLanes = 16;
  using F = __m512;
  using D = __m512d;
  using I = __m512i;

  static F load(const float* p) { return _mm512_loadu_ps(p); }
  static void store(float* p, F v) { _mm512_storeu_ps(p, v); }
  static F set1(float v) { return _mm512_set1_ps(v); }
  static F min(F a, F b) { return _mm512_min_ps(a, b); }
  static F max(F a, F b) { return _mm512_max_ps(a, b); }
  static F add(F a, F b) { return _mm512_add_ps(a, b); }
  static F sub(F a, F b) { return _mm512_sub_ps(a, b); }
  static F mul(F a, F b) { return _mm512_mul_ps(a, b); }
  static F div(F a, F b) { return _mm512_div_ps(a, b); }
  static F abs(F v) {
    return _mm512_castsi512_ps(
        _mm512_and_si512(_mm512_castps_si512(v), _mm512_set1_epi32(0x7fffffff)));
  }
  static F copy_sign(F magnitude, F sign) {
    const __m512i bit = _mm512_and_si512(_mm512_castps_si512(sign), _mm512_set1_epi32(INT32_MIN));
    return _mm512_castsi512_ps(_mm512_or_si512(_mm512_castps_si512(magnitude), bit));
  }
  static F where_positive(F x, F a, F b) {
    return _mm512_mask_blend_ps(_mm512_cmp_ps_mask(x, _mm512_setzero_ps(), _CMP_GT_OQ), b, a);
  }
  static F where_nan(F x, F a, F b) {
    return _mm512_mask_blend_ps(_mm512_cmp_ps_mask(x, x, _CMP_UNORD_Q), b, a);
  }
  static D widen_low(F v) { return _mm512_cvtps_pd(low_half(v)); }
  static D widen_high(F v) { return _mm512_cvtps_pd(high_half(v)); }
  static F narrow(D low, D high) {
    const __m512d joined =
        _mm512_insertf64x4(_mm512_castpd256_pd512(_mm256_castps_pd(_mm512_cvtpd_ps(low))),
                           _mm256_castps_pd(_mm512_cvtpd_ps(high)), 1);
    return _mm512_castpd_ps(joined);
  }

  static D set1d(double v) { return _mm512_set1_pd(v); }
  static D fmadd(D a, D b, D c) { return _mm512_fmadd_pd(a, b, c); }
  static D fmsub(D a, D b, D c) { return _mm512_fmsub_pd(a, b, c); }
  static D add(D a, D b) { return _mm512_add_pd(a, b); }
  static D sub(D a, D b) { return _mm512_sub_pd(a, b); }
  static D mul(D a, D b) { return _mm512_mul_pd(a, b); }
  static D div(D a, D b) { return _mm512_div_pd(a, b); }
  static I bits(D v) { return _mm512_castpd_si512(v); }
  static D from_bits(I v) { return _mm512_castsi512_pd(v); }
  // Entry (k mod 32) of the table, picked from its four vectors by two
  // permutes and a blend: with a gather from memory the ELU took 1.6 times as long.
  static I gather(const uint64_t* table, I k) {
    const I low =
        _mm512_permutex2var_epi64(_mm512_loadu_si512(table), k, _mm512_loadu_si512(table + 8));
    const I high = _mm512_permutex2var_epi64(_mm512_loadu_si512(table + 16), k,
                                             _mm512_loadu_si512(table + 24));
    return _mm512_mask_blend_epi64(_mm512_test_epi64_mask(k, _mm512_set1_epi64(16)), low, high);
  }
  // t with k / 32 added to its exponent.
  static I add_exponent(I t, I k) { return _mm512_add_epi64(t, _mm512_slli_epi64(k, 47)); }
};

// Sixteen rows by sixteen elements, transposed in registers: pairs of rows
// interleaved, then quadruples, then the 128-bit lanes of four vectors
// gathered twice.
struct Avx512Transpose {
  static constexpr size_t kBlock = 16;

  static void block(const float* const* rows, size_t r, size_t i, float* dst, size_t dst_ld) {
    __m512 v[16], t[16];
#pragma GCC unroll 16
    for (size_t q = 0; q < 16; ++q) v[q] = _mm512_loadu_ps(rows[r + q] + i);
#pragma GCC unroll 8
    for (size_t q = 0; q < 16; q += 2) {
      t[q] = _mm512_unpacklo_ps(v[q], v[q + 1]);
      t[q + 1] = _mm512_unpackhi_ps(v[q], v[q + 1]);
    }
    // v[4 g + j]: within every 128-bit lane L, element 4 L + j of rows 4 g .. 4 g + 3.
#pragma GCC unroll 4
    for (size_t g = 0; g < 16; g += 4) {
      v[g] = _mm512_shuffle_ps(t[g], t[g + 2], 0x44);
      v[g + 1] = _mm512_shuffle_ps(t[g], t[g + 2], 0xee);
      v[g + 2] = _mm512_shuffle_ps(t[g + 1], t[g + 3], 0x44);
      v[g + 3] = _mm512_shuffle_ps(t[g + 1], t[g + 3], 0xee);
    }
    float* d = dst + i * dst_ld + r;
#pragma GCC unroll 4
    for (size_t j = 0; j < 4; ++j) {
      const __m512 even_a = _mm512_shuffle_f32x4(v[j], v[4 + j], 0x88);
      const __m512 odd_a = _mm512_shuffle_f32x4(v[j], v[4 + j], 0xdd);
      const __m512 even_b = _mm512_shuffle_f32x4(v[8 + j], v[12 + j], 0x88);
      const __m512 odd_b = _mm512_shuffle_f32x4(v[8 + j], v[12 + j], 0xdd);
      _mm512_storeu_ps(d + j * dst_ld, _mm512_shuffle_f32x4(even_a, even_b, 0x88));
      _mm512_storeu_ps(d + (4 + j) * dst_ld, _mm512_shuffle_f32x4(odd_a, odd_b, 0x88));
      _mm512_storeu_ps(d + (8 + j) * dst_ld, _mm512_shuffle_f32x4(even_a, even_b, 0xdd));
      _mm512_storeu_ps(d + (12 + j) * dst_ld, _mm512_shuffle_f32x4(odd_a, odd_b, 0xdd));
    }
  }
};

const KernelSet kAvx512 = {"avx512",
                           matvec_rows<Avx512>,
                           product_block<Avx512>,
                           outer_block<Avx512>,
                           elu_run<Avx512Elu>,
                           gelu_run<Avx512Elu>,
                           transpose_tiled<Avx512Transpose>,
                           chain_block<Avx512>,
                           exp_nonpositive_run<Avx512Elu>,
                           softmax_rows<Avx512Elu>};

}  // namespace
}  // namespace tovu::tensor::kernels

#pragma GCC pop_options

namespace tovu::tensor::kernels {

const KernelSet* avx512_kernels() {
  static const bool runs = __builtin_cpu_supports("avx512f") &&
                           __builtin_cpu_supports("avx512bw") &&
                           __builtin_cpu_supports("avx512vl") && avx2_kernels() != nullptr;
  return runs ? &kAvx512 : nullptr;
}

}  // namespace tovu::tensor::kernels

#else

namespace tovu::tensor::kernels {

const KernelSet* avx512_kernels() { return nullptr; }

}  // namespace tovu::tensor::kernels

#endif
