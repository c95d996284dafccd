#pragma once

#include "tensor/tensor.h"

namespace tovu::tensor {

// A linear layer over the last axis: y = x · weightᵀ (+ bias). x is f32
// [..., k]; weight is [n, k] in f32, f16 or bf16 (16-bit weights are widened
// exactly inside the kernels); bias, when given, is f32 [n]. Every row of the
// result has the bits it would have alone, whatever the thread count and the
// processor's kernel set (kernels.h gives the order of the sums).
TensorResult<Tensor> linear(const Tensor& x, const Tensor& weight, const Tensor* bias = nullptr);

}  // namespace tovu::tensor
