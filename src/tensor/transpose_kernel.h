#pragma once

#include <cstddef>

// Copies between a convolution's channels-first layout and the step-major
// layout of its matrix product: a portable form and an AVX2 form (8 x 8
// blocks transposed in registers) chosen at run time.
namespace tovu::tensor::kernels {

// dst[i * dst_ld + r] = rows[r][i] for r in [0, count) and i in [0, length).
using TransposeRows = void (*)(const float* const* rows, size_t count, size_t length, float* dst,
                               size_t dst_ld);

void transpose_rows_portable(const float* const* rows, size_t count, size_t length, float* dst,
                             size_t dst_ld);
// Only to be called when cpu_has_avx2().
void transpose_rows_avx2(const float* const* rows, size_t count, size_t length, float* dst,
                         size_t dst_ld);

TransposeRows best_transpose_rows();

}  // namespace tovu::tensor::kernels
