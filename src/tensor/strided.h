#pragma once

#include <array>
#include <cstddef>

#include "tensor/tensor.h"

namespace tovu::tensor::detail {

// Walks a shape row-major for N operands that each have their own strides
// (0 for a broadcast axis) and start offset, in elements. Axes of length 1 are
// dropped and neighbouring axes that are contiguous for every operand merged,
// so dense data gives one long run. `fn(offsets, length, steps)` is called once
// per innermost run with each operand's first offset and its step along it.
template <size_t N, typename Fn>
void for_each_run(const Shape& shape, const std::array<const Shape*, N>& strides,
                  const std::array<size_t, N>& starts, Fn&& fn) {
  Shape dims;
  std::array<Shape, N> st;
  for (size_t axis = 0; axis < shape.size(); ++axis) {
    if (shape[axis] == 0) return;
    if (shape[axis] == 1) continue;
    bool merge = !dims.empty();
    for (size_t k = 0; k < N && merge; ++k) {
      merge = st[k].back() == (*strides[k])[axis] * shape[axis];
    }
    if (merge) {
      dims.back() *= shape[axis];
      for (size_t k = 0; k < N; ++k) st[k].back() = (*strides[k])[axis];
    } else {
      dims.push_back(shape[axis]);
      for (size_t k = 0; k < N; ++k) st[k].push_back((*strides[k])[axis]);
    }
  }
  if (dims.empty()) {
    std::array<size_t, N> steps{};
    fn(starts, size_t{1}, steps);
    return;
  }
  const size_t inner = dims.size() - 1;
  std::array<size_t, N> steps;
  for (size_t k = 0; k < N; ++k) steps[k] = st[k][inner];
  Shape counter(inner, 0);
  std::array<size_t, N> offsets = starts;
  while (true) {
    fn(offsets, dims[inner], steps);
    size_t axis = inner;
    while (axis > 0) {
      --axis;
      for (size_t k = 0; k < N; ++k) offsets[k] += st[k][axis];
      if (++counter[axis] < dims[axis]) break;
      for (size_t k = 0; k < N; ++k) offsets[k] -= st[k][axis] * dims[axis];
      counter[axis] = 0;
      if (axis == 0) return;
    }
    if (inner == 0) return;
  }
}

}  // namespace tovu::tensor::detail
