/*
 * Finds the checkout a developer build runs from by climbing from the executable's folder, with a
 * root fixed at build time as the last resort.
 */
#include "desktop/worker/dev_tree.h"

#include <cstdlib>

namespace tovu::desktop::worker {

namespace fs = std::filesystem;

fs::path find_checkout_root(const fs::path& start, const fs::path& fallback) {
  std::error_code ec;
  for (fs::path dir = start; !dir.empty(); dir = dir.parent_path()) {
    // With `ec` passed, a folder that cannot be examined counts as missing instead of throwing.
    if (fs::is_directory(dir / kSpeechWorkspace, ec) &&
        fs::is_directory(dir / kDesktopWorkspace, ec)) {
      return dir;
    }
    // The parent of "/" is "/" itself, never empty, so without this stop the climb would not end.
    if (dir == dir.parent_path()) break;
  }
  return fallback;
}

std::optional<DevTree> developer_tree() {
#if TOVU_DEV_TREE
  if (std::getenv("TOVU_NO_DEV") != nullptr) return std::nullopt;
  const fs::path fallback = TOVU_DEV_CHECKOUT_ROOT;
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  fs::path root = ec ? fallback : find_checkout_root(exe.parent_path(), fallback);
  return DevTree{root, root / kSpeechWorkspace / "spike"};
#else
  // Released builds never look for engines outside their installation.
  return std::nullopt;
#endif
}

}  // namespace tovu::desktop::worker
