/*
 * Keeps the first-run state as a marker file whose presence alone counts; its content is not read
 * back. All access goes through onboarded_marker_path, so a missing configuration folder is
 * handled by each caller.
 */
#include "desktop/onboarding.h"

#include <system_error>

#include "common/atomic_file.h"
#include "desktop/settings.h"
#include "platform/app_files.h"

namespace tovu::desktop {

namespace fs = std::filesystem;

std::optional<fs::path> onboarded_marker_path() {
  auto dir = config_dir();
  if (!dir) return std::nullopt;
  return *dir / "onboarded";
}

bool onboarded() {
  auto path = onboarded_marker_path();
  return !path || platform::path_exists(*path);
}

Status<> set_onboarded(bool on) {
  auto path = onboarded_marker_path();
  if (!path) return error_from_message("no config directory");
  if (!on) {
    std::error_code ignored;
    fs::remove(*path, ignored);
    return {};
  }
  std::error_code ec;
  // An existing folder is no error here, so repeated calls succeed.
  fs::create_directories(path->parent_path(), ec);
  if (ec) return wrap_io_error(ec.value());
  return write_file_atomic(*path, "1");
}

}  // namespace tovu::desktop
