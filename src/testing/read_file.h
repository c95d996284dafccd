#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace tovu::testing {

// The whole content of a file ("" when it cannot be read).
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace tovu::testing
