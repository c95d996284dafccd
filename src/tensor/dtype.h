#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>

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

// The element type of a C++ value type.
template <typename T>
constexpr DType dtype_for() {
  if constexpr (std::is_same_v<T, float>)
    return DType::F32;
  else if constexpr (std::is_same_v<T, double>)
    return DType::F64;
  else if constexpr (std::is_same_v<T, int64_t>)
    return DType::I64;
  else if constexpr (std::is_same_v<T, uint64_t>)
    return DType::U64;
  else if constexpr (std::is_same_v<T, int32_t>)
    return DType::I32;
  else if constexpr (std::is_same_v<T, uint32_t>)
    return DType::U32;
  else if constexpr (std::is_same_v<T, int16_t>)
    return DType::I16;
  else if constexpr (std::is_same_v<T, int8_t>)
    return DType::I8;
  else if constexpr (std::is_same_v<T, uint8_t>)
    return DType::U8;
  else
    static_assert(sizeof(T) == 0, "no element type for this C++ type");
}

template <typename T>
inline constexpr DType dtype_of = dtype_for<T>();

}  // namespace tovu::tensor
