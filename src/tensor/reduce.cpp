#include "tensor/reduce.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "tensor/kernels.h"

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
  std::vector<double> acc(inner);
  for (size_t o = 0; o < outer; ++o) {
    std::fill(acc.begin(), acc.end(), 0.0);
    for (size_t k = 0; k < n; ++k) {
      const float* row = src + (o * n + k) * inner;
      for (size_t i = 0; i < inner; ++i) acc[i] += row[i];
    }
    for (size_t i = 0; i < inner; ++i) {
      dst[o * inner + i] = static_cast<float>(average ? acc[i] / static_cast<double>(n) : acc[i]);
    }
  }
  return out;
}

}  // namespace

TensorResult<Tensor> sum(const Tensor& x, size_t axis, bool keep_axis) {
  return reduce_axis(x, axis, keep_axis, "sum", false);
}

TensorResult<Tensor> mean(const Tensor& x, size_t axis, bool keep_axis) {
  return reduce_axis(x, axis, keep_axis, "mean", true);
}

void softmax_in_place(float* row, size_t n) {
  if (n == 0) return;
  float m = row[0];
  for (size_t i = 1; i < n; ++i) m = std::max(m, row[i]);
  for (size_t i = 0; i < n; ++i) row[i] -= m;
  kernels::best_kernels().exp_nonpositive(row, n, row);
  double total = 0.0;
  for (size_t i = 0; i < n; ++i) total += row[i];
  const float t = static_cast<float>(total);
  for (size_t i = 0; i < n; ++i) row[i] /= t;
}

TensorResult<Tensor> softmax_last_axis(const Tensor& x) {
  TOVU_TRY(expect_dtype(x, DType::F32, "softmax"));
  if (x.rank() == 0) return tensor_error("softmax: a tensor without axes has no last axis");
  TOVU_ASSIGN(Tensor dense, contiguous(x));
  TOVU_ASSIGN(Tensor out, Tensor::uninitialized(DType::F32, x.shape()));
  std::copy_n(dense.data<float>(), x.numel(), out.mutable_data<float>());
  const size_t n = x.shape().back();
  const size_t rows = n == 0 ? 0 : x.numel() / n;
  float* dst = out.mutable_data<float>();
  for (size_t r = 0; r < rows; ++r) softmax_in_place(dst + r * n, n);
  return out;
}

TensorResult<Tensor> layer_norm(const Tensor& x, const Tensor& weight, const Tensor& bias,
                                double eps) {
  TOVU_TRY(expect_dtype(x, DType::F32, "layer_norm"));
  TOVU_TRY(expect_dtype(weight, DType::F32, "layer_norm"));
  TOVU_TRY(expect_dtype(bias, DType::F32, "layer_norm"));
  if (x.rank() == 0) return tensor_error("layer_norm: a tensor without axes has no last axis");
  const size_t n = x.shape().back();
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
  for (size_t r = 0; r < rows; ++r) {
    const float* in = src + r * n;
    double total = 0.0;
    for (size_t i = 0; i < n; ++i) total += in[i];
    const double m = total / static_cast<double>(n);
    double squares = 0.0;
    for (size_t i = 0; i < n; ++i) squares += (in[i] - m) * (in[i] - m);
    const float mean_f = static_cast<float>(m);
    const float inv = static_cast<float>(1.0 / std::sqrt(squares / static_cast<double>(n) + eps));
    float* o = dst + r * n;
    for (size_t i = 0; i < n; ++i) o[i] = (in[i] - mean_f) * inv * pw[i] + pb[i];
  }
  return out;
}

}  // namespace tovu::tensor
