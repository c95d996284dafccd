#pragma once

#include <filesystem>
#include <optional>

namespace tovu::mcp_server {

// The developer checkout around the program: the first of `exe_dir` and its
// ancestors that holds both the speech workspace folder and "tovu-desktop".
std::optional<std::filesystem::path> find_checkout_root(const std::filesystem::path& exe_dir);

}  // namespace tovu::mcp_server
