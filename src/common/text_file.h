#pragma once

#include <filesystem>
#include <string>

#include "common/error.h"

namespace tovu {

// Opens a file for reading only when it is a regular file; the caller closes
// the descriptor. A FIFO, a device or a socket under a file's name would block
// its reader or never end, so it fails like a file that cannot be read.
Result<int> open_regular_file(const std::filesystem::path& path);

// The whole content of a regular file; fails with the operating-system error.
Result<std::string> read_file_bytes(const std::filesystem::path& path);

// The whole content of a regular file as UTF-8 text; fails with the
// operating-system error, or when the bytes are not UTF-8.
Result<std::string> read_text_file(const std::filesystem::path& path);

}  // namespace tovu
