#pragma once

// Helpers for the tensor tests: random inputs, copies of them in scrambled
// layouts, and element access written independently of the library's walks.

#include <gtest/gtest.h>

#include <random>

#include "tensor/tensor.h"
#include "tensor/views.h"

namespace tovu::tensor::test {

template <typename R>
auto must(R&& r) {
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  return std::forward<R>(r).value();
}

inline Tensor random_tensor(const Shape& shape, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> values(checked_element_count(shape).value());
  for (float& v : values) v = dist(gen);
  return must(from_vector(values, shape));
}

// The offset of a multi-index through the tensor's own strides.
inline size_t offset_of(const Tensor& t, const Shape& index) {
  size_t off = 0;
  for (size_t i = 0; i < index.size(); ++i) off += index[i] * t.strides()[i];
  return off;
}

template <typename T = float>
T at(const Tensor& t, const Shape& index) {
  return t.data<T>()[offset_of(t, index)];
}

inline std::vector<Shape> all_indices(const Shape& shape) {
  std::vector<Shape> out;
  if (!checked_element_count(shape).value()) return out;
  Shape index(shape.size(), 0);
  while (true) {
    out.push_back(index);
    size_t axis = shape.size();
    while (axis > 0) {
      --axis;
      if (++index[axis] < shape[axis]) break;
      index[axis] = 0;
      if (axis == 0) return out;
    }
    if (shape.empty()) return out;
  }
}

// The same f32 values in a layout that is not contiguous: every other element
// of a buffer whose axes are stored in reverse order.
inline Tensor scrambled(const Tensor& t) {
  Shape reversed(t.shape().rbegin(), t.shape().rend());
  reversed.push_back(2);
  Tensor buffer = must(zeros(reversed));
  std::vector<size_t> order;
  for (size_t i = t.rank(); i-- > 0;) order.push_back(i);
  Tensor view = must(permute(must(select(buffer, t.rank(), 1)), order));
  for (const Shape& index : all_indices(t.shape())) {
    buffer.mutable_data<float>()[view.offset() - buffer.offset() + offset_of(view, index)] =
        at(t, index);
  }
  return view;
}

}  // namespace tovu::tensor::test
