#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tensor/tensor.h"

namespace tovu::tensor {

using TensorMap = std::unordered_map<std::string, Tensor>;

// Reads a safetensors file: an 8-byte little-endian header length, a JSON
// header naming each tensor's dtype, shape and byte range, then the data. The
// file is memory-mapped (privately: writes never reach it) and the tensors
// view it without copying, except a tensor whose bytes are not aligned for
// its element type, which is copied. Every size and offset is checked against
// the file before use; a file that cannot be read fails with the operating
// system's text.
TensorResult<TensorMap> read_safetensors(const std::filesystem::path& path);

// The same format from bytes in memory (copied).
TensorResult<TensorMap> parse_safetensors(std::string_view bytes);

// Writes tensors in the given order, header padded with spaces to a multiple
// of 8 bytes. Used for test fixtures and generated models.
TensorResult<std::string> serialize_safetensors(
    const std::vector<std::pair<std::string, Tensor>>& tensors);
TensorStatus write_safetensors(const std::filesystem::path& path,
                               const std::vector<std::pair<std::string, Tensor>>& tensors);

}  // namespace tovu::tensor
