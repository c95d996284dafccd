#include <cstdint>

#include "tensor/elu_kernel.h"
#include "tensor/half.h"
#include "tensor/kernels.h"
#include "tensor/transpose_kernel.h"

namespace tovu::tensor::kernels {
namespace {

struct F32 {
  using T = float;
  static float widen(float v) { return v; }
};
struct F16 {
  using T = uint16_t;
  static float widen(uint16_t v) { return f16_to_f32(v); }
};
struct BF16 {
  using T = uint16_t;
  static float widen(uint16_t v) { return bf16_to_f32(v); }
};

template <typename W>
void matvec(const Matvec& m, size_t begin, size_t end) {
  const auto* w = static_cast<const typename W::T*>(m.w);
  for (size_t input = 0; input < m.inputs; ++input) {
    const float* x = m.x + input * m.k;
    for (size_t r = begin; r < end; ++r) {
      const auto* row = w + r * m.ld;
      // Four partial sums let the additions overlap.
      float s[4] = {0, 0, 0, 0};
      size_t i = 0;
      for (; i + 4 <= m.k; i += 4) {
        for (size_t j = 0; j < 4; ++j) s[j] += W::widen(row[i + j]) * x[i + j];
      }
      for (; i < m.k; ++i) s[0] += W::widen(row[i]) * x[i];
      float total = (s[0] + s[1]) + (s[2] + s[3]);
      m.y[input * m.y_ld + r] = m.bias ? total + m.bias[r] : total;
    }
  }
}

template <typename W>
void widen(const void* w, size_t ld, size_t k, size_t begin, size_t end, float* out) {
  const auto* p = static_cast<const typename W::T*>(w);
  for (size_t r = begin; r < end; ++r) {
    for (size_t i = 0; i < k; ++i) out[(r - begin) * k + i] = W::widen(p[r * ld + i]);
  }
}

}  // namespace

void matvec_rows_portable(const Matvec& m, size_t begin, size_t end) {
  if (m.w_dtype == DType::F16) return matvec<F16>(m, begin, end);
  if (m.w_dtype == DType::BF16) return matvec<BF16>(m, begin, end);
  matvec<F32>(m, begin, end);
}

void widen_rows_portable(const void* w, DType w_dtype, size_t ld, size_t k, size_t begin,
                         size_t end, float* out) {
  if (w_dtype == DType::F16) return widen<F16>(w, ld, k, begin, end, out);
  return widen<BF16>(w, ld, k, begin, end, out);
}

void elu_portable(const float* x, size_t n, float alpha, float* out) {
  for (size_t i = 0; i < n; ++i) out[i] = elu_value(x[i], alpha);
}

void transpose_rows_portable(const float* const* rows, size_t count, size_t length, float* dst,
                             size_t dst_ld) {
  for (size_t r = 0; r < count; ++r) {
    for (size_t i = 0; i < length; ++i) dst[i * dst_ld + r] = rows[r][i];
  }
}

bool cpu_has_avx2() {
#if defined(__x86_64__)
  static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
                          __builtin_cpu_supports("f16c");
  return has;
#else
  return false;
#endif
}

MatvecRows best_matvec_rows() { return cpu_has_avx2() ? matvec_rows_avx2 : matvec_rows_portable; }

WidenRows best_widen_rows() { return cpu_has_avx2() ? widen_rows_avx2 : widen_rows_portable; }

EluRun best_elu() { return cpu_has_avx2() ? elu_avx2 : elu_portable; }

TransposeRows best_transpose_rows() {
  return cpu_has_avx2() ? transpose_rows_avx2 : transpose_rows_portable;
}

}  // namespace tovu::tensor::kernels
