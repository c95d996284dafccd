#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace tovu::platform {

// The first folder of $PATH that holds an executable regular file called
// `name`, joined with it; none when there is none. Empty and relative entries
// are skipped, so the current folder is never searched by accident.
std::optional<std::filesystem::path> find_on_path(std::string_view name);

}  // namespace tovu::platform
