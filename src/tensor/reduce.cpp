/*
 * Reduces f32 tensors along one axis and normalizes them over the last one. Each operation checks
 * its arguments, makes its input dense, and then writes every element of a new uninitialized
 * tensor through raw pointers. Sums and means share one accumulation in double, softmax is left to
 * the selected kernel set, and layer norm works on groups of rows that may be spread over the
 * pool.
 */
#include "tensor/reduce.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "tensor/kernels.h"
#include "tensor/thread_pool.h"

namespace tovu::tensor {
namespace {

// Views a dense tensor as [outer, n, inner] around `axis` and reduces the middle.
TensorResult<Tensor> reduce_axis(const Tensor& x, size_t axis, bool keep_axis, const char* op,
                                 bool average) {
  TOVU_TRY(expect_dtype(x, DType::F32, op));
  if (axis >= x.rank()) {
    return tensor_error("{}: axis {} out of range for shape {}", op, axis, format_shape(x.shape()));
  }
  TOVU_ASSIGN(Tensor dense, contiguous(x));
  size_t outer = 1, inner = 1;
  for (size_t i = 0; i < axis; ++i) outer *= x.dim(i);
  for (size_t i = axis + 1; i < x.rank(); ++i) inner *= x.dim(i);
  const size_t n = x.dim(axis);
  Shape shape = x.shape();
  if (keep_axis) {
    shape[axis] = 1;
  } else {
    shape.erase(shape.begin() + axis);
  }
  TOVU_ASSIGN(Tensor out, Tensor::uninitialized(DType::F32, shape));
  const float* src = dense.data<float>();
  float* dst = out.mutable_data<float>();
  // One running total per inner position lets the loops below read the source front to back,
  // whichever axis is reduced.
  std::vector<double> acc(inner);
  for (size_t o = 0; o < outer; ++o) {
    std::fill(acc.begin(), acc.end(), 0.0);
    for (size_t k = 0; k < n; ++k) {
      // For shape [2, 3, 4] and axis 1, outer is 2, n is 3 and inner is 4; o = 1, k = 2 starts at
      // element (1 * 3 + 2) * 4 = 20.
      const float* row = src + (o * n + k) * inner;
      for (size_t i = 0; i < inner; ++i) acc[i] += row[i];
    }
    for (size_t i = 0; i < inner; ++i) {
      // Rounding to f32 happens only here. With an empty axis the totals stay 0, so a sum gives 0
      // and a mean gives 0 / 0, a NaN.
      dst[o * inner + i] = static_cast<float>(average ? acc[i] / static_cast<double>(n) : acc[i]);
    }
  }
  return out;
}

// Layer norms of at least this many values are spread over the pool.
constexpr size_t kParallelNorm = size_t{1} << 14;

// Each row's mean and variance are chains of dependent additions in double,
// in order; the rows of a group run theirs side by side. G rows of n from
// `in` to `out`.
constexpr size_t kNormGroup = 4;

// Takes one pass for the means and a second for the squared deviations from them. G sets only how
// many independent rows advance together; a row's additions come in the same order with G = 1 as
// with G = 4, so grouping does not reorder its sums.
template <size_t G>
void normalize_rows(const float* in, size_t n, const float* weight, const float* bias, double eps,
                    float* out) {
  double total[G] = {}, squares[G] = {}, m[G];
  for (size_t i = 0; i < n; ++i) {
#pragma GCC unroll 4
    for (size_t g = 0; g < G; ++g) total[g] += in[g * n + i];
  }
#pragma GCC unroll 4
  for (size_t g = 0; g < G; ++g) m[g] = total[g] / static_cast<double>(n);
  for (size_t i = 0; i < n; ++i) {
#pragma GCC unroll 4
    for (size_t g = 0; g < G; ++g) {
      const double d = in[g * n + i] - m[g];
      squares[g] += d * d;
    }
  }
  for (size_t g = 0; g < G; ++g) {
    const float mean_f = static_cast<float>(m[g]);
    // The variance divides by n, not n - 1. A positive eps keeps a row of equal values, whose
    // variance is 0, from dividing by zero.
    const float inv =
        static_cast<float>(1.0 / std::sqrt(squares[g] / static_cast<double>(n) + eps));
    const float* row = in + g * n;
    float* o = out + g * n;
    for (size_t i = 0; i < n; ++i) o[i] = (row[i] - mean_f) * inv * weight[i] + bias[i];
  }
}

}  // namespace

TensorResult<Tensor> sum(const Tensor& x, size_t axis, bool keep_axis) {
  return reduce_axis(x, axis, keep_axis, "sum", false);
}

TensorResult<Tensor> mean(const Tensor& x, size_t axis, bool keep_axis) {
  return reduce_axis(x, axis, keep_axis, "mean", true);
}

TensorResult<Tensor> softmax_last_axis(const Tensor& x) {
  TOVU_TRY(expect_dtype(x, DType::F32, "softmax"));
  if (x.rank() == 0) return tensor_error("softmax: a tensor without axes has no last axis");
  TOVU_ASSIGN(Tensor dense, contiguous(x));
  TOVU_ASSIGN(Tensor out, Tensor::uninitialized(DType::F32, x.shape()));
  // The kernel is given only the output buffer and works in place, so the values are copied there
  // first and x stays unchanged.
  std::copy_n(dense.data<float>(), x.numel(), out.mutable_data<float>());
  const size_t n = x.shape().back();
  // An empty last axis would divide by zero here; it counts as no rows instead.
  const size_t rows = n == 0 ? 0 : x.numel() / n;
  float* dst = out.mutable_data<float>();
  kernels::best_kernels().softmax_rows(dst, rows, n, 1.0f, nullptr);
  return out;
}

TensorResult<Tensor> layer_norm(const Tensor& x, const Tensor& weight, const Tensor& bias,
                                double eps) {
  TOVU_TRY(expect_dtype(x, DType::F32, "layer_norm"));
  TOVU_TRY(expect_dtype(weight, DType::F32, "layer_norm"));
  TOVU_TRY(expect_dtype(bias, DType::F32, "layer_norm"));
  if (x.rank() == 0) return tensor_error("layer_norm: a tensor without axes has no last axis");
  const size_t n = x.shape().back();
  // Both must be exactly [n]; nothing is broadcast, because normalize_rows reads n elements from
  // each.
  if (weight.shape() != Shape{n} || bias.shape() != Shape{n}) {
    return tensor_error("layer_norm: weight {} and bias {} do not match the last axis of {}",
                        format_shape(weight.shape()), format_shape(bias.shape()),
                        format_shape(x.shape()));
  }
  TOVU_ASSIGN(Tensor dense, contiguous(x));
  TOVU_ASSIGN(Tensor w, contiguous(weight));
  TOVU_ASSIGN(Tensor b, contiguous(bias));
  TOVU_ASSIGN(Tensor out, Tensor::uninitialized(DType::F32, x.shape()));
  const size_t rows = n == 0 ? 0 : x.numel() / n;
  const float* src = dense.data<float>();
  const float* pw = w.data<float>();
  const float* pb = b.data<float>();
  float* dst = out.mutable_data<float>();
  // Whole groups go first and the remainder row by row: rows 0 to 10 run as two groups of four,
  // then rows 8 and 9 singly.
  auto norm_rows = [&](size_t begin, size_t end) {
    size_t r = begin;
    for (; r + kNormGroup <= end; r += kNormGroup) {
      normalize_rows<kNormGroup>(src + r * n, n, pw, pb, eps, dst + r * n);
    }
    for (; r < end; ++r) normalize_rows<1>(src + r * n, n, pw, pb, eps, dst + r * n);
  };
  // Many rows (a chunk's text) are shared out over the pool in whole groups.
  const size_t pieces = x.numel() < kParallelNorm ? 1 : std::min(thread_count(), rows / kNormGroup);
  // Pieces can be 0 when there are fewer than four rows, however long they are; this branch takes
  // that case too, so the cuts below never divide by zero.
  if (pieces < 2) {
    norm_rows(0, rows);
  } else {
    // Rounded up so that a last partial group is covered. Ten rows make 3 groups; in 2 pieces the
    // cut falls at 3 * 1 / 2 * 4 = 4, giving rows [0, 4) and [4, 10), the end 12 being clipped to
    // 10. Neighbouring pieces compute their shared cut alike, so no row is skipped or written
    // twice.
    const size_t groups = (rows + kNormGroup - 1) / kNormGroup;
    parallel_for(pieces, [&](size_t p) {
      norm_rows(std::min(rows, groups * p / pieces * kNormGroup),
                std::min(rows, groups * (p + 1) / pieces * kNormGroup));
    });
  }
  return out;
}

}  // namespace tovu::tensor
