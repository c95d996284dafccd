#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "mcp_server/output_names.h"

namespace tovu::mcp_server {

// Why the files of `names` cannot be written as asked, told before any of the
// work that would otherwise be lost at the last step: the output's folder is
// missing or closed, the output is a folder or too long a name for its file
// system, or a file the call writes would replace the input (by any of its
// names) or the output. None when they can.
std::optional<std::string> output_problem(const std::filesystem::path& input,
                                          const OutputNames& names);

}  // namespace tovu::mcp_server
