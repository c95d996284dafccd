/*
 * Answers questions about element types from one constant table. Lookup by type indexes the table
 * directly by enum value, and a compile-time check keeps that valid; lookup by safetensors name
 * searches it.
 */
#include "tensor/dtype.h"

#include <iterator>

namespace tovu::tensor {
namespace {

struct DTypeInfo {
  DType dtype;
  size_t size;
  std::string_view name;
  std::string_view safetensors_name;
};

// Row order is the enum's order. A new type needs its row at the matching place here and in
// kAllDTypes.
constexpr DTypeInfo kInfo[] = {
    {DType::Bool, 1, "bool", "BOOL"},
    {DType::U8, 1, "u8", "U8"},
    {DType::I8, 1, "i8", "I8"},
    {DType::I16, 2, "i16", "I16"},
    {DType::U16, 2, "u16", "U16"},
    {DType::F16, 2, "f16", "F16"},
    {DType::BF16, 2, "bf16", "BF16"},
    {DType::I32, 4, "i32", "I32"},
    {DType::U32, 4, "u32", "U32"},
    {DType::F32, 4, "f32", "F32"},
    {DType::F64, 8, "f64", "F64"},
    {DType::I64, 8, "i64", "I64"},
    {DType::U64, 8, "u64", "U64"},
    {DType::F8E4M3, 1, "f8e4m3", "F8_E4M3"},
    {DType::F8E5M2, 1, "f8e5m2", "F8_E5M2"},
};

constexpr bool info_follows_enum() {
  // Checks each row's position in both lists; a swapped pair stops the build.
  for (size_t i = 0; i < std::size(kInfo); ++i) {
    if (static_cast<size_t>(kInfo[i].dtype) != i || kAllDTypes[i] != kInfo[i].dtype) return false;
  }
  return std::size(kInfo) == std::size(kAllDTypes);
}
static_assert(info_follows_enum(), "kInfo and kAllDTypes must list the dtypes in enum order");

const DTypeInfo& info(DType dtype) { return kInfo[static_cast<size_t>(dtype)]; }

}  // namespace

size_t dtype_size(DType dtype) { return info(dtype).size; }

std::string_view dtype_name(DType dtype) { return info(dtype).name; }

std::string_view safetensors_dtype_name(DType dtype) { return info(dtype).safetensors_name; }

// The match is exact and case-sensitive: "F32" is found, "f32" gives nullopt.
std::optional<DType> dtype_from_safetensors_name(std::string_view name) {
  for (const DTypeInfo& i : kInfo) {
    if (i.safetensors_name == name) return i.dtype;
  }
  return std::nullopt;
}

}  // namespace tovu::tensor
