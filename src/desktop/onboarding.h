#pragma once

#include <filesystem>
#include <optional>

#include "common/error.h"

namespace tovu::desktop {

// The marker whose presence means the first-run wizard is done: "onboarded"
// in the configuration folder.
std::optional<std::filesystem::path> onboarded_marker_path();

// Whether anything of the marker's name exists; true when there is no
// configuration folder, so the wizard is not forced on every start.
bool onboarded();

// Writes the marker ("1") or removes it; a failed removal is ignored.
Status<> set_onboarded(bool on);

}  // namespace tovu::desktop
