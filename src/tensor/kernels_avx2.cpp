// Built for every x86-64 processor: only the code between the target pragmas
// uses AVX2, FMA and F16C, and it runs only where avx2_kernels() is not null.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <utility>

#include "tensor/kernels.h"

#include "tensor/vector_intrinsics.h"

#if defined(__x86_64__)

// Every header is included above the target region, so that no inline
// function of theirs is compiled for AVX2 and then linked into other code.

#pragma GCC push_options
#pragma GCC target("avx2,fma,f16c")

#include "tensor/kernel_loops.h"
#include "tensor/lane_sum.h"

namespace tovu::tensor::kernels {
namespace {

// 32 values as four vectors of eight; up to two inputs share each weight
// load (more would not leave the sixteen registers enough room).
struct Avx2 {
  static constexpr size_t kTileInputs = 2, kTileRows = 1;
  // Partial sum 8 q + l of the fixed order lives in lane l of the q-th vector. Product 45, for
  // example, belongs to sum 45 mod 32 = 13, which is lane 5 of a1.
  struct Block {
    __m256 a0, a1, a2, a3;
  };

  static Block zero() {
    const __m256 z = _mm256_setzero_ps();
    return {z, z, z, z};
  }
  // Reads all 32 floats, with no alignment needed; a row's shorter end has to go through
  // load_part.
  static Block load(const float* p) {
    return {_mm256_loadu_ps(p), _mm256_loadu_ps(p + 8), _mm256_loadu_ps(p + 16),
            _mm256_loadu_ps(p + 24)};
  }
  static void store(float* p, const Block& b) {
    _mm256_storeu_ps(p, b.a0);
    _mm256_storeu_ps(p + 8, b.a1);
    _mm256_storeu_ps(p + 16, b.a2);
    _mm256_storeu_ps(p + 24, b.a3);
  }
  static __m128i load8(const uint16_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  }
  // A bf16 value is the upper half of an f32's bits, so zero-extending and shifting by 16 widens
  // it exactly: 0x3fc0 becomes 0x3fc00000, which is 1.5.
  static __m256 bf16_to_f32(__m128i v) {
    return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(v), 16));
  }
  static Block load_f16(const uint16_t* p) {
    return {_mm256_cvtph_ps(load8(p)), _mm256_cvtph_ps(load8(p + 8)),
            _mm256_cvtph_ps(load8(p + 16)), _mm256_cvtph_ps(load8(p + 24))};
  }
  static Block load_bf16(const uint16_t* p) {
    return {bf16_to_f32(load8(p)), bf16_to_f32(load8(p + 8)), bf16_to_f32(load8(p + 16)),
            bf16_to_f32(load8(p + 24))};
  }
  // The short end of a row through a zeroed copy.
  template <typename T, typename Load>
  static Block load_copy(const T* p, size_t count, Load full) {
    // The zeros past count are the padding that the summation order calls for, and the copy keeps
    // the full load from reading beyond the row's end. count must be at most 32, or the memcpy
    // overruns the array.
    alignas(32) T part[32] = {};
    std::memcpy(part, p, count * sizeof(T));
    return full(part);
  }
  static Block load_part(const float* p, size_t count) {
    return load_copy(p, count, [](const float* q) { return load(q); });
  }
  static Block load_f16_part(const uint16_t* p, size_t count) {
    return load_copy(p, count, [](const uint16_t* q) { return load_f16(q); });
  }
  static Block load_bf16_part(const uint16_t* p, size_t count) {
    return load_copy(p, count, [](const uint16_t* q) { return load_bf16(q); });
  }

  // Each lane rounds once, as std::fma does in the portable set. A separate multiply and add would
  // round twice and change the output's bits.
  static void fma(Block& acc, const Block& w, const Block& x) {
    acc.a0 = _mm256_fmadd_ps(w.a0, x.a0, acc.a0);
    acc.a1 = _mm256_fmadd_ps(w.a1, x.a1, acc.a1);
    acc.a2 = _mm256_fmadd_ps(w.a2, x.a2, acc.a2);
    acc.a3 = _mm256_fmadd_ps(w.a3, x.a3, acc.a3);
  }

  // The inner additions form p[l] + p[l + 8] and p[l + 16] + p[l + 24], the outer one t[l], and
  // add_eight_lanes reduces those eight. Chaining the four vectors one after another would round
  // differently from the other sets.
  static float total(const Block& p) {
    return add_eight_lanes(_mm256_add_ps(_mm256_add_ps(p.a0, p.a1), _mm256_add_ps(p.a2, p.a3)));
  }

  // Three rows by one group of eight lanes keep twelve vectors of sums.
  static constexpr size_t kOuterRows = 3, kOuterGroups = 1, kLanes = 8;
  // Twelve vectors of sums leave the rest of the 16 registers to the lane
  // vectors and a broadcast scalar.
  static constexpr size_t kChainSums = 12;
  using Lanes = __m256;
  static Lanes lanes_zero() { return _mm256_setzero_ps(); }
  static Lanes lanes_load(const float* p) { return _mm256_loadu_ps(p); }
  // Takes at most 8 elements and leaves zeros in the lanes past count. The aligned load below
  // relies on the array's alignas.
  static Lanes lanes_load_part(const float* p, size_t count) {
    alignas(32) float part[8] = {};
    std::copy(p, p + count, part);
    return _mm256_load_ps(part);
  }
  static Lanes lanes_broadcast(float v) { return _mm256_set1_ps(v); }
  static Lanes lanes_fma(Lanes w, Lanes x, Lanes acc) { return _mm256_fmadd_ps(w, x, acc); }
  static Lanes lanes_add(Lanes a, Lanes b) { return _mm256_add_ps(a, b); }
  // Only the first count floats at p are written, so whatever follows a narrow group of lanes in
  // the output stays untouched.
  static void lanes_store(float* p, Lanes v, size_t count) {
    alignas(32) float all[8];
    _mm256_store_ps(all, v);
    std::copy(all, all + count, p);
  }
};

// Eight floats as two vectors of four doubles, for the ELU.
struct Avx2Elu {
  static constexpr size_t kLanes = 8;
  using F = __m256;
  using D = __m256d;
  using I = __m256i;

  static F load(const float* p) { return _mm256_loadu_ps(p); }
  static void store(float* p, F v) { _mm256_storeu_ps(p, v); }
  static F set1(float v) { return _mm256_set1_ps(v); }
  // The instruction returns b when either operand is NaN or when both are equal, so the order of
  // the arguments matters; Scalar::min copies this rule.
  static F min(F a, F b) { return _mm256_min_ps(a, b); }
  // Gives b unless a is larger. To match std::max(m, x) in softmax_portable, a running maximum m
  // therefore has to be passed second, also for ties and NaN.
  static F max(F a, F b) { return _mm256_max_ps(a, b); }
  static F add(F a, F b) { return _mm256_add_ps(a, b); }
  static F sub(F a, F b) { return _mm256_sub_ps(a, b); }
  static F mul(F a, F b) { return _mm256_mul_ps(a, b); }
  static F div(F a, F b) { return _mm256_div_ps(a, b); }
  // -0.0f has only its sign bit set, and andnot clears that bit in v.
  static F abs(F v) { return _mm256_andnot_ps(_mm256_set1_ps(-0.0f), v); }
  // The sign bit is merged with an OR, so magnitude must come with its own sign bit clear: a
  // negative magnitude would stay negative, unlike with std::copysign.
  static F copy_sign(F magnitude, F sign) {
    return _mm256_or_ps(magnitude, _mm256_and_ps(_mm256_set1_ps(-0.0f), sign));
  }
  // The ordered comparison is false for NaN and for both zeros, so these lanes take b, as they do
  // in elu_value's v > 0.0f test. blendv picks its second operand where the mask is set, hence b
  // before a.
  static F where_positive(F x, F a, F b) {
    return _mm256_blendv_ps(b, a, _mm256_cmp_ps(x, _mm256_setzero_ps(), _CMP_GT_OQ));
  }
  // A value compares unordered with itself just when it is NaN.
  static F where_nan(F x, F a, F b) {
    return _mm256_blendv_ps(b, a, _mm256_cmp_ps(x, x, _CMP_UNORD_Q));
  }
  static D widen_low(F v) { return _mm256_cvtps_pd(_mm256_castps256_ps128(v)); }
  static D widen_high(F v) { return _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1)); }
  // Undoes widen_low and widen_high, rounding each double to a float. _mm256_set_m128 takes the
  // upper half first, which is why high precedes low.
  static F narrow(D low, D high) {
    return _mm256_set_m128(_mm256_cvtpd_ps(high), _mm256_cvtpd_ps(low));
  }

  static D set1d(double v) { return _mm256_set1_pd(v); }
  static D fmadd(D a, D b, D c) { return _mm256_fmadd_pd(a, b, c); }
  static D fmsub(D a, D b, D c) { return _mm256_fmsub_pd(a, b, c); }
  static D add(D a, D b) { return _mm256_add_pd(a, b); }
  static D sub(D a, D b) { return _mm256_sub_pd(a, b); }
  static D mul(D a, D b) { return _mm256_mul_pd(a, b); }
  static D div(D a, D b) { return _mm256_div_pd(a, b); }
  static I bits(D v) { return _mm256_castpd_si256(v); }
  static D from_bits(I v) { return _mm256_castsi256_pd(v); }
  // Entry (k mod 32) of the table.
  static I gather(const uint64_t* table, I k) {
    // The mask keeps the index within the 32 entries for negative k too: -1 reads entry 31 and 35
    // reads entry 3. The 8 is the entry size in bytes.
    return _mm256_i64gather_epi64(reinterpret_cast<const long long*>(table),
                                  _mm256_and_si256(k, _mm256_set1_epi64x(31)), 8);
  }
  // t with k / 32 added to its exponent.
  static I add_exponent(I t, I k) { return _mm256_add_epi64(t, _mm256_slli_epi64(k, 47)); }
};

// Eight rows by eight elements, transposed in registers.
struct Avx2Transpose {
  static constexpr size_t kBlock = 8;

  // Element i + c of row r + q goes to dst[(i + c) * dst_ld + r + q] for c and q below 8. Eight
  // full floats are read from each of eight rows, so the caller must keep r + 8 and i + 8 within
  // the rows and their length.
  static void block(const float* const* rows, size_t r, size_t i, float* dst, size_t dst_ld) {
    const __m256 v0 = _mm256_loadu_ps(rows[r] + i), v1 = _mm256_loadu_ps(rows[r + 1] + i);
    const __m256 v2 = _mm256_loadu_ps(rows[r + 2] + i), v3 = _mm256_loadu_ps(rows[r + 3] + i);
    const __m256 v4 = _mm256_loadu_ps(rows[r + 4] + i), v5 = _mm256_loadu_ps(rows[r + 5] + i);
    const __m256 v6 = _mm256_loadu_ps(rows[r + 6] + i), v7 = _mm256_loadu_ps(rows[r + 7] + i);
    // Interleaves neighbouring rows within each 128-bit half: t0 holds elements 0, 0, 1, 1 of rows
    // 0 and 1 in its lower half and elements 4, 4, 5, 5 in its upper half.
    const __m256 t0 = _mm256_unpacklo_ps(v0, v1), t1 = _mm256_unpackhi_ps(v0, v1);
    const __m256 t2 = _mm256_unpacklo_ps(v2, v3), t3 = _mm256_unpackhi_ps(v2, v3);
    const __m256 t4 = _mm256_unpacklo_ps(v4, v5), t5 = _mm256_unpackhi_ps(v4, v5);
    const __m256 t6 = _mm256_unpacklo_ps(v6, v7), t7 = _mm256_unpackhi_ps(v6, v7);
    // 0x44 joins the lower pairs of both operands and 0xee the upper pairs. u0 then has element 0
    // of rows 0 to 3 in its lower half and element 4 in its upper half; u4 has the same for rows 4
    // to 7.
    const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xee);
    const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xee);
    const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xee);
    const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xee);
    float* d = dst + i * dst_ld + r;
    // 0x20 joins the lower halves, so u0 and u4 give element 0 of all eight rows; further down,
    // 0x31 joins their upper halves into element 4.
    _mm256_storeu_ps(d, _mm256_permute2f128_ps(u0, u4, 0x20));
    _mm256_storeu_ps(d + dst_ld, _mm256_permute2f128_ps(u1, u5, 0x20));
    _mm256_storeu_ps(d + 2 * dst_ld, _mm256_permute2f128_ps(u2, u6, 0x20));
    _mm256_storeu_ps(d + 3 * dst_ld, _mm256_permute2f128_ps(u3, u7, 0x20));
    _mm256_storeu_ps(d + 4 * dst_ld, _mm256_permute2f128_ps(u0, u4, 0x31));
    _mm256_storeu_ps(d + 5 * dst_ld, _mm256_permute2f128_ps(u1, u5, 0x31));
    _mm256_storeu_ps(d + 6 * dst_ld, _mm256_permute2f128_ps(u2, u6, 0x31));
    _mm256_storeu_ps(d + 7 * dst_ld, _mm256_permute2f128_ps(u3, u7, 0x31));
  }
};

// The initializers are positional and must follow the order of KernelSet's members. Some members
// share a function type, such as gelu with exp_nonpositive and outer_block with chain_block, so
// swapping those would still compile.
const KernelSet kAvx2 = {"avx2",
                         matvec_rows<Avx2>,
                         product_block<Avx2>,
                         outer_block<Avx2>,
                         elu_run<Avx2Elu>,
                         gelu_run<Avx2Elu>,
                         transpose_tiled<Avx2Transpose>,
                         chain_block<Avx2>,
                         exp_nonpositive_run<Avx2Elu>,
                         softmax_rows<Avx2Elu>};

}  // namespace
}  // namespace tovu::tensor::kernels

#pragma GCC pop_options

namespace tovu::tensor::kernels {

// Stands outside the target region because it has to run on processors without AVX2 as well.
const KernelSet* avx2_kernels() {
  static const bool runs = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
                           __builtin_cpu_supports("f16c");
  return runs ? &kAvx2 : nullptr;
}

}  // namespace tovu::tensor::kernels

#else

namespace tovu::tensor::kernels {

// On other architectures the null makes runnable_kernel_sets() pass over this set.
const KernelSet* avx2_kernels() { return nullptr; }

}  // namespace tovu::tensor::kernels

#endif
