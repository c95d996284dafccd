#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tovu::tensor {

// Element types: every type a safetensors file can hold. Arithmetic runs on
// F32; I64 and U32 serve as counters and indices; F16 and BF16 may stay as
// stored weights that the matrix kernels widen exactly. The rest can be read,
// viewed, copied and converted.
enum class DType : uint8_t {
  Bool,
  U8,
  I8,
  I16,
  U16,
  F16,
  BF16,
  I32,
  U32,
  F32,
  F64,
  I64,
  U64,
  F8E4M3,
  F8E5M2,
};

inline constexpr DType kAllDTypes[] = {DType::Bool, DType::U8,     DType::I8,    DType::I16,
                                       DType::U16,  DType::F16,    DType::BF16,  DType::I32,
                                       DType::U32,  DType::F32,    DType::F64,   DType::I64,
                                       DType::U64,  DType::F8E4M3, DType::F8E5M2};

size_t dtype_size(DType dtype);

// The lower-case name used in error messages ("f32", "bf16", ...).
std::string_view dtype_name(DType dtype);

// The name in a safetensors header ("F32", "BF16", "F8_E4M3", ...).
std::string_view safetensors_dtype_name(DType dtype);
std::optional<DType> dtype_from_safetensors_name(std::string_view name);

template <typename T>
struct DTypeOf;
template <>
struct DTypeOf<float> {
  static constexpr DType value = DType::F32;
};
template <>
struct DTypeOf<double> {
  static constexpr DType value = DType::F64;
};
template <>
struct DTypeOf<int64_t> {
  static constexpr DType value = DType::I64;
};
template <>
struct DTypeOf<uint64_t> {
  static constexpr DType value = DType::U64;
};
template <>
struct DTypeOf<int32_t> {
  static constexpr DType value = DType::I32;
};
template <>
struct DTypeOf<uint32_t> {
  static constexpr DType value = DType::U32;
};
template <>
struct DTypeOf<int16_t> {
  static constexpr DType value = DType::I16;
};
template <>
struct DTypeOf<int8_t> {
  static constexpr DType value = DType::I8;
};
template <>
struct DTypeOf<uint8_t> {
  static constexpr DType value = DType::U8;
};

template <typename T>
inline constexpr DType dtype_of = DTypeOf<T>::value;

}  // namespace tovu::tensor
