#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tensor/tensor.h"

namespace tovu::tensor::detail {

// One tensor of a safetensors header; begin and end are byte offsets into the
// data that follows the header.
struct SafetensorsEntry {
  std::string name;
  DType dtype;
  Shape shape;
  size_t begin;
  size_t end;
};

// Parses the JSON header (an object of tensor entries and an optional
// "__metadata__" object of strings) and checks it against a data section of
// `data_size` bytes: known dtypes, byte ranges that match the shapes, and
// ranges that cover the data exactly, without gaps or overlaps. This reads
// only the header's fixed shape, not JSON in general.
TensorResult<std::vector<SafetensorsEntry>> parse_safetensors_header(std::string_view json,
                                                                     size_t data_size);

// The JSON text of a string: quoted, with quote, backslash and control
// characters escaped.
std::string json_quote(std::string_view text);

}  // namespace tovu::tensor::detail
