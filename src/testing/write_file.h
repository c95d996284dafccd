#pragma once

#include <filesystem>
#include <fstream>
#include <string_view>

namespace tovu::testing {

// Writes `bytes` as the whole file, creating its folder first.
inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace tovu::testing
