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

// A safetensors file is an 8-byte little-endian header length, a JSON header
// naming each tensor's dtype, shape and byte range, then the data. Every size
// and offset is checked against the file before use. A file that cannot be
// read fails with the operating system's text.

// Maps the file into memory (privately: writes never reach it); the tensors
// view the mapping without copying, except a tensor whose bytes are not
// aligned for its element type, which is copied. For large weight files.
TensorResult<TensorMap> map_safetensors(const std::filesystem::path& path);

// Reads the whole file into memory in one piece and parses it from there, so
// later changes to the file cannot reach the tensors.
TensorResult<TensorMap> read_safetensors(const std::filesystem::path& path);

// The same format from bytes in memory (copied).
TensorResult<TensorMap> parse_safetensors(std::string_view bytes);

// The same, taking the bytes over: the tensors view them where they are.
TensorResult<TensorMap> adopt_safetensors(std::string bytes);

// Writes tensors in the given order, header padded with spaces to a multiple
// of 8 bytes. Used for test fixtures and generated models.
TensorResult<std::string> serialize_safetensors(
    const std::vector<std::pair<std::string, Tensor>>& tensors);
TensorStatus write_safetensors(const std::filesystem::path& path,
                               const std::vector<std::pair<std::string, Tensor>>& tensors);

}  // namespace tovu::tensor
