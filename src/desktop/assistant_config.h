#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/json_value.h"

namespace tovu::desktop {

// The console server beside the desktop program, when it is a regular file.
// `program_dir` is the folder of the running program; none when unknown.
std::optional<std::filesystem::path> mcp_server_exe(
    const std::optional<std::filesystem::path>& program_dir);

// The assistant's configuration file; none when there is no roaming folder.
std::optional<std::filesystem::path> claude_config_path();

// The parsed configuration document; none when it cannot be read as UTF-8 or
// is not one JSON value.
std::optional<JsonValue> read_claude_config();

// The configuration text any MCP client takes: the one server entry pointing
// at `exe`.
std::string mcp_config_snippet(const std::string& exe);

// {"exe", "claudeInstalled", "claudeConfigured", "snippet"}; never fails.
JsonValue mcp_info(const std::optional<std::filesystem::path>& program_dir);

// Points the assistant's configuration at the console server, keeping every
// other member. The file is written under a temporary name and renamed over
// the original; one that cannot be parsed is never touched.
Status<> mcp_add_claude(const std::optional<std::filesystem::path>& program_dir);

// Removes the entry again; anything unusable is left alone without a failure.
Status<> mcp_remove_claude();

}  // namespace tovu::desktop
