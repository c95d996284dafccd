#pragma once

#include "tensor/tensor.h"

namespace tovu::tensor {

// Sum and mean of f32 values along one axis, accumulated in double precision.
// With keep_axis the axis stays with length 1, else it is dropped.
TensorResult<Tensor> sum(const Tensor& x, size_t axis, bool keep_axis);
TensorResult<Tensor> mean(const Tensor& x, size_t axis, bool keep_axis);

// Softmax over the last axis: e^(x - max) / sum; a -inf entry gets weight 0.
TensorResult<Tensor> softmax_last_axis(const Tensor& x);

// Layer normalisation over the last axis with mean removal:
// (x - mean) / sqrt(variance + eps) * weight + bias, weight and bias of the
// last axis's length.
TensorResult<Tensor> layer_norm(const Tensor& x, const Tensor& weight, const Tensor& bias,
                                double eps);

}  // namespace tovu::tensor
