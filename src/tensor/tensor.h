#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tensor/dtype.h"
#include "tensor/error.h"

namespace tovu::tensor {

// Axis lengths, outermost first. Strides use the same type, counted in elements.
using Shape = std::vector<size_t>;

// "[2, 3]": bracketed axis lengths separated by ", ".
std::string format_shape(const Shape& shape);

// The number of elements, or nothing when it does not fit in a size_t.
std::optional<size_t> checked_element_count(const Shape& shape);

// Row-major strides of a dense tensor of this shape.
Shape contiguous_strides(const Shape& shape);

// A CPU tensor: a view (shape, strides and offset in elements) of shared,
// reference-counted storage. Copying a tensor shares its storage; operations
// return new tensors and never change their inputs.
class Tensor {
 public:
  // An empty f32 tensor of shape [0].
  Tensor();

  // A new dense tensor whose elements are not yet set.
  static TensorResult<Tensor> uninitialized(DType dtype, Shape shape);
  // A dense tensor over memory held alive by `data` (for instance a mapped file).
  static Tensor borrowed(std::shared_ptr<std::byte> data, DType dtype, Shape shape);

  // Another view of the same storage. The caller keeps it inside the storage.
  Tensor view(Shape shape, Shape strides, size_t offset) const;

  DType dtype() const { return dtype_; }
  const Shape& shape() const { return shape_; }
  const Shape& strides() const { return strides_; }
  size_t offset() const { return offset_; }
  size_t rank() const { return shape_.size(); }
  size_t dim(size_t axis) const { return shape_[axis]; }
  size_t numel() const;
  // Row-major dense, ignoring axes of length 1; any offset.
  bool is_contiguous() const;
  // True when both views keep the same block of memory alive.
  bool same_storage(const Tensor& other) const {
    return !data_.owner_before(other.data_) && !other.data_.owner_before(data_);
  }

  // The element at the view's offset. Walking it row-major is only right for a
  // contiguous tensor.
  const std::byte* bytes() const { return data_.get() + offset_ * dtype_size(dtype_); }
  std::byte* mutable_bytes() { return data_.get() + offset_ * dtype_size(dtype_); }
  template <typename T>
  const T* data() const {
    return reinterpret_cast<const T*>(bytes());
  }
  template <typename T>
  T* mutable_data() {
    return reinterpret_cast<T*>(mutable_bytes());
  }

 private:
  std::shared_ptr<std::byte> data_;
  DType dtype_ = DType::F32;
  Shape shape_;
  Shape strides_;
  size_t offset_ = 0;
};

TensorResult<Tensor> zeros(const Shape& shape, DType dtype = DType::F32);
TensorResult<Tensor> ones(const Shape& shape, DType dtype = DType::F32);
// The integers start, start + 1, ..., end - 1 as a vector of i64, u32 or f32.
TensorResult<Tensor> arange(int64_t start, int64_t end, DType dtype);
// A dense tensor holding a copy of raw little-endian element bytes.
TensorResult<Tensor> from_bytes(DType dtype, const Shape& shape, std::span<const std::byte> bytes);

// The tensor itself when it is contiguous, else a dense copy.
TensorResult<Tensor> contiguous(const Tensor& t);

// Conversions that keep every value exact where the target can hold it: any
// float or 32/64-bit integer type to f32; f32 to f16 or bf16 (round to nearest
// even); between i64 and u32 (wrapping). Converting to the same type shares.
TensorResult<Tensor> to_dtype(const Tensor& t, DType dtype);

TensorStatus expect_dtype(const Tensor& t, DType dtype, const char* op);
TensorStatus expect_rank(const Tensor& t, size_t rank, const char* op);

template <typename T>
TensorResult<Tensor> from_vector(const std::vector<T>& values, const Shape& shape) {
  return from_bytes(dtype_of<T>, shape, std::as_bytes(std::span(values)));
}

// A tensor without axes holding one value.
template <typename T>
TensorResult<Tensor> scalar(T value) {
  return from_bytes(dtype_of<T>, {}, std::as_bytes(std::span(&value, 1)));
}

// The value of a tensor without axes of element type T.
template <typename T>
TensorResult<T> scalar_value(const Tensor& t) {
  TOVU_TRY(expect_rank(t, 0, "scalar_value"));
  TOVU_TRY(expect_dtype(t, dtype_of<T>, "scalar_value"));
  T value;
  std::memcpy(&value, t.bytes(), sizeof(T));
  return value;
}

// Every element in row-major order.
template <typename T>
TensorResult<std::vector<T>> to_flat_vec(const Tensor& t) {
  TOVU_TRY(expect_dtype(t, dtype_of<T>, "to_flat_vec"));
  TOVU_ASSIGN(Tensor dense, contiguous(t));
  std::vector<T> values(dense.numel());
  if (!values.empty()) std::memcpy(values.data(), dense.bytes(), values.size() * sizeof(T));
  return values;
}

// The elements of a tensor with exactly one axis.
template <typename T>
TensorResult<std::vector<T>> to_vec1(const Tensor& t) {
  TOVU_TRY(expect_rank(t, 1, "to_vec1"));
  TOVU_TRY(expect_dtype(t, dtype_of<T>, "to_vec1"));
  return to_flat_vec<T>(t);
}

}  // namespace tovu::tensor
