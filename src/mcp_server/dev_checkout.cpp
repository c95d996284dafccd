/*
 * Climbs from a starting folder until one level holds both checkout markers.
 */
#include "mcp_server/dev_checkout.h"

#include "common/settings_defaults.h"
#include "platform/app_files.h"

namespace tovu::mcp_server {

std::optional<std::filesystem::path> find_checkout_root(const std::filesystem::path& exe_dir) {
  for (std::filesystem::path dir = exe_dir;; dir = dir.parent_path()) {
    if (platform::path_exists(dir / settings::kSpeechWorkspace) &&
        platform::path_exists(dir / "tovu-desktop"))
      return dir;
    // The root is its own parent, and a relative "a/b" shrinks to an empty path; either ends the
    // climb.
    if (dir == dir.parent_path() || dir.empty()) return std::nullopt;
  }
}

}  // namespace tovu::mcp_server
