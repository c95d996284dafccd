#pragma once

#include <filesystem>
#include <string>

#include "common/error.h"

namespace tovu::desktop::worker {

// The SHA-256 digest of a file's bytes in lower-case hex.
Result<std::string> sha256_file_hex(const std::filesystem::path& path);

}  // namespace tovu::desktop::worker
