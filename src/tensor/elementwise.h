#pragma once

#include "tensor/tensor.h"

namespace tovu::tensor {

// Elementwise arithmetic on f32 tensors. The binary operations broadcast their
// operands to a common shape (numpy rules); results are dense.
TensorResult<Tensor> add(const Tensor& a, const Tensor& b);
TensorResult<Tensor> sub(const Tensor& a, const Tensor& b);
TensorResult<Tensor> mul(const Tensor& a, const Tensor& b);

// x * mul + add, both factors rounded to f32 first.
TensorResult<Tensor> affine(const Tensor& x, double mul, double add);

TensorResult<Tensor> sin(const Tensor& x);
TensorResult<Tensor> cos(const Tensor& x);
TensorResult<Tensor> exp(const Tensor& x);
TensorResult<Tensor> tanh(const Tensor& x);
TensorResult<Tensor> sqrt(const Tensor& x);
// 1 / x.
TensorResult<Tensor> recip(const Tensor& x);
// x / (1 + e^-x).
TensorResult<Tensor> silu(const Tensor& x);
// GELU in its tanh form: 0.5 x (1 + tanh(0.7978846 (x + 0.044715 x³))), in f32.
TensorResult<Tensor> gelu_tanh(const Tensor& x);
// x for x > 0, else alpha * (e^x - 1).
TensorResult<Tensor> elu(const Tensor& x, double alpha);

}  // namespace tovu::tensor
