#pragma once

#include <filesystem>
#include <string>

#include "common/error.h"

namespace tovu {

// The whole content of a file; fails with the operating-system error.
Result<std::string> read_file_bytes(const std::filesystem::path& path);

// The whole content of a file as UTF-8 text; fails with the operating-system
// error, or when the bytes are not UTF-8.
Result<std::string> read_text_file(const std::filesystem::path& path);

}  // namespace tovu
