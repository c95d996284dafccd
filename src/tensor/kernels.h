#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

#include "tensor/dtype.h"

// The numeric kernels behind linear layers, convolutions and the ELU, as one
// set per instruction-set level: portable C++, AVX2 (with FMA and F16C) and
// AVX-512 (F, BW, VL, DQ). The product code is written once over a thin layer
// of vector operations and compiled for each level; best_kernels() picks, by
// the processor's features, the best set it runs.
//
// Every set gives every value the same bits. A product's output is
// dot(weight row, input row) (+ bias) summed in one fixed order that depends
// only on the row length k: product i (the rows padded with zeros to a
// multiple of 32) is added by a fused multiply-add to partial sum i mod 32, in
// increasing i; the 32 partial sums p are then added as
//   t[l] = (p[l] + p[l + 8]) + (p[l + 16] + p[l + 24])   for l < 8,
//   u[j] = t[j] + t[j + 4],  v[j] = u[j] + u[j + 2],  sum = v[0] + v[1],
// and the bias, when given, is added last. So an output's bits depend only on
// its own input row, its weight row and k: never on how many inputs or weight
// rows share a call, how a product is split over threads or into blocks, or
// which set the processor got. A line's values are the same alone or stepped
// together with others, on one thread or eight.
namespace tovu::tensor::kernels {

// y[j * y_ld + r] = dot(row r of w, input j) (+ bias[r]) for the `inputs`
// rows of x (k apart). Weight rows hold k elements and start ld elements
// apart; w is f32, f16 or bf16, widened exactly to f32.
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

// The outer form of the same sums: the outputs are lanes of vectors instead of
// elements of rows, and each product multiplies a lane vector by a broadcast
// scalar, so that no output adds up the lanes of a vector; short rows are
// many times faster so. Output (j, lane) is
//   dot(scalars row j, lane operands) (+ lane_bias[lane]) (+ row_bias[j])
// summed in the order above, where element i of the lane operands of lane
// `lane` is lanes[offsets[i] + lane]: rows of a weight laid out as columns
// (offsets[i] = i * ld), or the input steps a convolution's output steps
// read (offsets[i] = channel * row length + tap * dilation). Output (j,
// lane) goes to y[j * y_ld + lane].
struct Outer {
  const float* scalars;
  const float* lanes;
  const size_t* offsets;
  size_t k;
  float* y;
  size_t y_ld;
  const float* lane_bias = nullptr;
  const float* row_bias = nullptr;
};

// Computes weight rows [begin, end) of a Matvec for every input.
using MatvecRows = void (*)(const Matvec& m, size_t begin, size_t end);

// Computes weight rows [w_begin, w_end) for inputs [x_begin, x_end).
using ProductBlock = void (*)(const Matvec& m, size_t w_begin, size_t w_end, size_t x_begin,
                              size_t x_end);

// Computes rows [j_begin, j_end) by lanes [lane_begin, lane_end) of an Outer.
using OuterBlock = void (*)(const Outer& o, size_t j_begin, size_t j_end, size_t lane_begin,
                            size_t lane_end);

// The outputs of an Outer in the convolutions' order instead: product i is
// added to one sum, from zero, by a fused multiply-add in increasing i; then
// lane_bias and row_bias, when given. With no tree of partial sums to keep,
// a register tile holds many outputs and runs at the multiply-add rate even
// for short rows. Every set gives the same bits; how the outputs are split
// into calls, tiles or threads changes none.
using ChainBlock = void (*)(const Outer& o, size_t j_begin, size_t j_end, size_t lane_begin,
                            size_t lane_end);

inline float elu_value(float v, float alpha) { return v > 0.0f ? v : alpha * (std::exp(v) - 1.0f); }

// out[i] = elu_value(x[i], alpha) for i in [0, n), bit for bit.
using EluRun = void (*)(const float* x, size_t n, float alpha, float* out);

// out[i] = std::exp(x[i]) for i in [0, n), bit for bit, for x[i] at or below
// 0 (softmax's exponentials, after the largest score is taken away); NaN
// stays NaN. Positive inputs give 1.
using ExpRun = void (*)(const float* x, size_t n, float* out);

// Each of `rows` rows of n scores (n apart), in place: every score times
// `scale`, plus mask[r * n + i] when a mask is given; then its softmax,
// e^(s - max) / sum, bit for bit as it is computed one value at a time: the
// largest score is the first one replaced only by a larger one, the
// exponentials are exp_nonpositive's, the sum adds them in double in
// increasing i, and each is divided by the sum rounded to a float.
using SoftmaxRows = void (*)(float* x, size_t rows, size_t n, float scale, const float* mask);

// out[i] = the tanh approximation of GELU of x[i] for i in [0, n): 0.5 v (1 +
// tanh(0.7978846 (v + 0.044715 v³))), the tanh from the exponential of the
// ELU's kernel in double; every set gives the same bits.
using GeluRun = void (*)(const float* x, size_t n, float* out);

// dst[i * dst_ld + r] = rows[r][i] for r in [0, count) and i in [0, length):
// between a convolution's channels-first layout and the step-major layout of
// its matrix product.
using TransposeRows = void (*)(const float* const* rows, size_t count, size_t length, float* dst,
                               size_t dst_ld);

struct KernelSet {
  const char* name;
  // For products that read their weights from memory once (a few inputs):
  // the weights are streamed front to back, one row at a time.
  MatvecRows matvec_rows;
  // For products whose weights and inputs are used many times over (many
  // inputs): register tiles of several inputs by several weight rows.
  ProductBlock product_block;
  OuterBlock outer_block;
  EluRun elu;
  GeluRun gelu;
  TransposeRows transpose_rows;
  ChainBlock chain_block;
  ExpRun exp_nonpositive;
  SoftmaxRows softmax_rows;
};

const KernelSet& portable_kernels();
// Null when the processor or the operating system lacks the instructions.
const KernelSet* avx2_kernels();
const KernelSet* avx512_kernels();

// Every set this processor runs, portable first.
std::vector<const KernelSet*> runnable_kernel_sets();

// The best set this processor runs.
const KernelSet& best_kernels();

}  // namespace tovu::tensor::kernels
