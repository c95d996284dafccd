#pragma once

#include "tensor/tensor.h"

namespace tovu::tensor {

enum class Comparison { Less, LessEqual, Greater, GreaterEqual, Equal };

// a <op> b elementwise on f32 operands broadcast to a common shape (numpy
// rules): a Bool tensor holding 1 where the comparison holds, else 0.
TensorResult<Tensor> compare(const Tensor& a, const Tensor& b, Comparison op);

// The f32 tensor x with `value` wherever the Bool mask, broadcast to x's
// shape, holds 1.
TensorResult<Tensor> masked_fill(const Tensor& x, const Tensor& mask, float value);

// Rows of a table [N, ...] picked by integer indices of any shape I:
// result [I..., ...]. An index outside 0 .. N - 1 fails with
// "gather_rows: index {} out of range for {} rows".
TensorResult<Tensor> gather_rows(const Tensor& table, const Tensor& indices);

}  // namespace tovu::tensor
