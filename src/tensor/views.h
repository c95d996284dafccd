#pragma once

#include <vector>

#include "tensor/tensor.h"

namespace tovu::tensor {

// Views share the input's storage; only cat, and reshape of a tensor that is
// not contiguous, copy.

// Elements start .. start + length - 1 along an axis.
TensorResult<Tensor> narrow(const Tensor& t, size_t axis, size_t start, size_t length);
// One index of an axis, dropping that axis.
TensorResult<Tensor> select(const Tensor& t, size_t axis, size_t index);
// The same elements in row-major order under another shape.
TensorResult<Tensor> reshape(const Tensor& t, const Shape& shape);
// Axis i of the result is axis order[i] of the input.
TensorResult<Tensor> permute(const Tensor& t, const std::vector<size_t>& order);
TensorResult<Tensor> transpose(const Tensor& t, size_t axis0, size_t axis1);
// Drops an axis of length 1.
TensorResult<Tensor> squeeze(const Tensor& t, size_t axis);
// Inserts an axis of length 1 before `axis` (at the end when axis == rank).
TensorResult<Tensor> unsqueeze(const Tensor& t, size_t axis);
// The view of `t` with its axes stretched to `shape` (numpy rules: aligned on
// the last axis, length-1 axes repeat, missing leading axes are added).
TensorResult<Tensor> broadcast_to(const Tensor& t, const Shape& shape);
// The shape two operands broadcast to.
TensorResult<Shape> broadcast_shapes(const Shape& a, const Shape& b, const char* op);

// Joins tensors of one element type along an axis; the other axes must agree.
TensorResult<Tensor> cat(const std::vector<Tensor>& parts, size_t axis);

}  // namespace tovu::tensor
