#pragma once

#include <cstddef>

#include "tensor/dtype.h"

// The matrix-vector kernels behind one-row linear layers: a portable form and
// an AVX2/FMA/F16C form chosen at run time when the processor has them.
namespace tovu::tensor::kernels {

// y[r] = dot(row r of w, x) (+ bias[r]); rows hold k elements and start ld
// elements apart; w is f32, f16 or bf16, widened exactly to f32. With several
// inputs (rows of x, k apart), output j is at y + j * y_ld: the kernels read
// each weight once for a few inputs, and every output is the same value as
// with that input alone.
struct Matvec {
  const void* w;
  DType w_dtype;
  size_t ld;
  size_t k;
  const float* x;
  const float* bias;
  float* y;
  size_t inputs = 1;
  size_t y_ld = 0;
};

// Computes rows [begin, end) of a Matvec.
using MatvecRows = void (*)(const Matvec& m, size_t begin, size_t end);

// Widens rows [begin, end) of a 16-bit matrix (f16 or bf16, rows ld elements
// apart) into dense f32 rows of k values at out.
using WidenRows = void (*)(const void* w, DType w_dtype, size_t ld, size_t k, size_t begin,
                           size_t end, float* out);

void matvec_rows_portable(const Matvec& m, size_t begin, size_t end);
void widen_rows_portable(const void* w, DType w_dtype, size_t ld, size_t k, size_t begin,
                         size_t end, float* out);

// True when the processor and the operating system support AVX2, FMA and F16C.
bool cpu_has_avx2();
// Only to be called when cpu_has_avx2().
void matvec_rows_avx2(const Matvec& m, size_t begin, size_t end);
void widen_rows_avx2(const void* w, DType w_dtype, size_t ld, size_t k, size_t begin, size_t end,
                     float* out);

// The fastest form this processor runs.
MatvecRows best_matvec_rows();
WidenRows best_widen_rows();

}  // namespace tovu::tensor::kernels
