#pragma once

#include <span>

#include "desktop/ui/ui_assets.h"

namespace tovu::desktop {

// Defined in the source file that the build generates from the built page.
std::span<const UiAsset> embedded_ui_assets();

}  // namespace tovu::desktop
