#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <filesystem>

namespace tovu::desktop::shell {

// A stream of exactly the bytes [offset, offset + length) of `file`, ending
// there even when the file goes on; null when the file cannot be opened.
GInputStream* open_file_range(const std::filesystem::path& file, uint64_t offset, uint64_t length);

}  // namespace tovu::desktop::shell
