#pragma once

#include "tensor/tensor.h"

namespace tovu::tensor {

// A linear layer over the last axis: y = x · weightᵀ (+ bias). x is f32
// [..., k]; weight is [n, k] in f32, f16 or bf16 (16-bit weights are widened
// exactly inside the kernels); bias, when given, is f32 [n]. Inputs of a few
// rows run on the matrix-vector kernels, each row's values as if it ran
// alone; larger ones on BLAS.
TensorResult<Tensor> linear(const Tensor& x, const Tensor& weight, const Tensor* bias = nullptr);

// linear() with every row's values as if that row ran alone, whatever the
// row count and the thread count: all rows run on the matrix-vector kernels,
// sharing each read of the weights. For rows of independent sequences stepped
// together.
TensorResult<Tensor> linear_each_row(const Tensor& x, const Tensor& weight,
                                     const Tensor* bias = nullptr);

// Matrix products over the last two axes, a [..., m, k] · b [..., k, n] →
// [..., m, n], with the leading axes broadcast (numpy rules). f32 only.
TensorResult<Tensor> matmul(const Tensor& a, const Tensor& b);

}  // namespace tovu::tensor
