#pragma once

#include <filesystem>

#include "common/error.h"

namespace tovu::desktop::worker {

// Checks that a GGUF file (version 2 or 3) is whole: its header, metadata and
// tensor table parse inside the file, and every tensor's data, sized by its
// element type and shape, lies inside the file after the aligned table. Reads
// the table only, not the tensor data.
Status<> check_gguf_file(const std::filesystem::path& path);

}  // namespace tovu::desktop::worker
