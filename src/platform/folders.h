#pragma once

#include <filesystem>
#include <optional>

#include "common/error.h"

namespace tovu::platform {

// The per-user local data folder: $LOCALAPPDATA, else $XDG_DATA_HOME, else
// $HOME/.local/share; none when no variable gives a folder.
std::optional<std::filesystem::path> local_appdata();

// The per-user roaming configuration folder: $APPDATA, else $XDG_CONFIG_HOME,
// else $HOME/.config.
std::optional<std::filesystem::path> roaming_appdata();

// The user's private temporary folder: $XDG_RUNTIME_DIR when set, else
// <system temp>/tovu-<uid>, created with mode 0700 and refused when another user
// owns it or others can reach it.
Result<std::filesystem::path> private_temp_dir();

}  // namespace tovu::platform
