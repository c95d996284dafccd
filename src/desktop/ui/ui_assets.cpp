/*
 * Finds assets by a linear search of the generated table, with "/" first rewritten to
 * "/index.html"; the result points into that table and is not to be freed.
 */
#include "desktop/ui/ui_assets.h"

#include <algorithm>

#include "desktop/ui/ui_assets_table.h"

namespace tovu::desktop {

std::span<const UiAsset> ui_assets() { return embedded_ui_assets(); }

const UiAsset* find_ui_asset(std::string_view path) {
  if (path == "/") path = "/index.html";
  const auto assets = ui_assets();
  const auto found = std::find_if(assets.begin(), assets.end(),
                                  [&](const UiAsset& asset) { return asset.path == path; });
  return found == assets.end() ? nullptr : &*found;
}

}  // namespace tovu::desktop
