// The kernels in plain C++, for every processor: the reference the vector
// sets must match bit for bit.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>

#include "tensor/half.h"
#include "tensor/kernel_loops.h"

namespace tovu::tensor::kernels {
namespace {

// Offers the same operations as the vector types, on plain arrays, so that the shared product
// templates compile over it unchanged. Element l of a Block is partial sum l.
struct Portable {
  static constexpr size_t kTileInputs = 2, kTileRows = 2;
  using Block = std::array<float, 32>;

  static Block zero() { return Block{}; }

  // Widens count elements, at most 32, and leaves the others at the zero that b{} gave them. A row
  // end of 5 elements thus yields 27 zeros of padding.
  template <typename T, typename Widen>
  static Block load_with(const T* p, size_t count, Widen widen) {
    Block b{};
    for (size_t l = 0; l < count; ++l) b[l] = widen(p[l]);
    return b;
  }
  static Block load(const float* p) { return load_part(p, 32); }
  static void store(float* p, const Block& b) { std::copy(b.begin(), b.end(), p); }
  static Block load_f16(const uint16_t* p) { return load_f16_part(p, 32); }
  static Block load_bf16(const uint16_t* p) { return load_bf16_part(p, 32); }
  static Block load_part(const float* p, size_t count) {
    return load_with(p, count, [](float v) { return v; });
  }
  static Block load_f16_part(const uint16_t* p, size_t count) {
    return load_with(p, count, f16_to_f32);
  }
  static Block load_bf16_part(const uint16_t* p, size_t count) {
    return load_with(p, count, bf16_to_f32);
  }

  // std::fma rounds once even where the processor has no such instruction; w[l] * x[l] + acc[l]
  // could round twice and break the match with the vector sets.
  static void fma(Block& acc, const Block& w, const Block& x) {
    for (size_t l = 0; l < 32; ++l) acc[l] = std::fma(w[l], x[l], acc[l]);
  }

  // Spells out the addition tree that the vector sets do in registers; the parentheses fix the
  // rounding and must stay. With p[l] = l, t runs from 48 to 76 in steps of 4, u is 112, 120, 128,
  // 136, and the result is 240 + 256 = 496.
  static float total(const Block& p) {
    float t[8];
    for (size_t l = 0; l < 8; ++l) t[l] = (p[l] + p[l + 8]) + (p[l + 16] + p[l + 24]);
    const float u0 = t[0] + t[4], u1 = t[1] + t[5], u2 = t[2] + t[6], u3 = t[3] + t[7];
    return (u0 + u2) + (u1 + u3);
  }

  static constexpr size_t kOuterRows = 1, kOuterGroups = 1, kLanes = 8;
  static constexpr size_t kChainSums = 4;
  using Lanes = std::array<float, kLanes>;
  static Lanes lanes_zero() { return Lanes{}; }
  static Lanes lanes_load(const float* p) { return lanes_load_part(p, kLanes); }
  static Lanes lanes_load_part(const float* p, size_t count) {
    Lanes v{};
    std::copy(p, p + count, v.begin());
    return v;
  }
  static Lanes lanes_broadcast(float x) {
    Lanes v;
    v.fill(x);
    return v;
  }
  static Lanes lanes_fma(const Lanes& w, const Lanes& x, Lanes acc) {
    for (size_t l = 0; l < kLanes; ++l) acc[l] = std::fma(w[l], x[l], acc[l]);
    return acc;
  }
  static Lanes lanes_add(Lanes a, const Lanes& b) {
    for (size_t l = 0; l < kLanes; ++l) a[l] += b[l];
    return a;
  }
  static void lanes_store(float* p, const Lanes& v, size_t count) {
    std::copy(v.begin(), v.begin() + count, p);
  }
};

// One float at a time for the kernels written over vectors of floats and
// doubles (the GELU): the same operations, the fused ones fused.
struct Scalar {
  // With a single lane there is no upper half: widen_low and widen_high return the same value, and
  // narrow ignores its second argument.
  static constexpr size_t kLanes = 1;
  using F = float;
  using D = double;
  using I = uint64_t;

  static F load(const float* p) { return *p; }
  static void store(float* p, F v) { *p = v; }
  static F set1(float v) { return v; }
  // As the vector minimum: the second operand unless the first is smaller.
  static F min(F a, F b) { return a < b ? a : b; }
  static F add(F a, F b) { return a + b; }
  static F mul(F a, F b) { return a * b; }
  static F abs(F v) { return std::fabs(v); }
  static F copy_sign(F magnitude, F sign) { return std::copysign(magnitude, sign); }
  static F where_nan(F x, F a, F b) { return std::isnan(x) ? a : b; }
  static D widen_low(F v) { return v; }
  static D widen_high(F v) { return v; }
  static F narrow(D low, D) { return static_cast<float>(low); }

  static D set1d(double v) { return v; }
  static D fmadd(D a, D b, D c) { return std::fma(a, b, c); }
  // Negating c is exact, so this still rounds once, like the vector fmsub.
  static D fmsub(D a, D b, D c) { return std::fma(a, b, -c); }
  static D add(D a, D b) { return a + b; }
  static D sub(D a, D b) { return a - b; }
  static D mul(D a, D b) { return a * b; }
  static D div(D a, D b) { return a / b; }
  static I bits(D v) { return std::bit_cast<I>(v); }
  static D from_bits(I v) { return std::bit_cast<D>(v); }
  // k holds a two's complement integer, so the mask gives k mod 32 for negative values as well.
  static I gather(const uint64_t* table, I k) { return table[k & 31]; }
  // Bit 5 of k lands on bit 52, the lowest exponent bit of a double: k = 64 adds 2 to the
  // exponent, a factor of 4. The low five bits of k are not dropped but added to the top of the
  // mantissa.
  static I add_exponent(I t, I k) { return t + (k << 47); }
};

void elu_portable(const float* x, size_t n, float alpha, float* out) {
  for (size_t i = 0; i < n; ++i) out[i] = elu_value(x[i], alpha);
}

// NaN fails the comparison and so passes through std::exp, staying NaN.
void exp_portable(const float* x, size_t n, float* out) {
  for (size_t i = 0; i < n; ++i) out[i] = x[i] > 0.0f ? 1.0f : std::exp(x[i]);
}

// Works in place, one row after another: scale and mask, subtract the maximum, exponentiate,
// divide by the sum. Scores of 3 and 3 become 0 and 0, then 1 and 1, and finally 0.5 each.
void softmax_portable(float* x, size_t rows, size_t n, float scale, const float* mask) {
  // Testing n here keeps row[0] from being read when rows are empty.
  for (size_t r = 0; r < rows && n > 0; ++r) {
    float* row = x + r * n;
    for (size_t i = 0; i < n; ++i)
      row[i] = mask ? row[i] * scale + mask[r * n + i] : row[i] * scale;
    float m = row[0];
    // std::max keeps m unless row[i] is larger, so the first of equal scores stays.
    for (size_t i = 1; i < n; ++i) m = std::max(m, row[i]);
    // For finite scores the largest becomes 0 and the others fall at or below it, the range
    // exp_portable is meant for. No exponential exceeds 1, and the sum is at least 1.
    for (size_t i = 0; i < n; ++i) row[i] -= m;
    exp_portable(row, n, row);
    // Adding in double and rounding to float once, after the loop, is part of the bit-exact
    // result; a float total would round at every step.
    double total = 0.0;
    for (size_t i = 0; i < n; ++i) total += row[i];
    const float t = static_cast<float>(total);
    for (size_t i = 0; i < n; ++i) row[i] /= t;
  }
}

// dst_ld must be at least count, or neighbouring steps overwrite each other. With dst_ld = 2,
// rows[1][3] goes to dst[3 * 2 + 1] = dst[7].
void transpose_rows_portable(const float* const* rows, size_t count, size_t length, float* dst,
                             size_t dst_ld) {
  for (size_t r = 0; r < count; ++r) {
    for (size_t i = 0; i < length; ++i) dst[i * dst_ld + r] = rows[r][i];
  }
}

}  // namespace

// Needs no processor check, so runnable_kernel_sets() has at least this entry and best_kernels()
// something to fall back on.
const KernelSet& portable_kernels() {
  static const KernelSet set = {
      "portable",   matvec_rows<Portable>, product_block<Portable>, outer_block<Portable>,
      elu_portable, gelu_run<Scalar>,      transpose_rows_portable, chain_block<Portable>,
      exp_portable, softmax_portable};
  return set;
}

}  // namespace tovu::tensor::kernels
