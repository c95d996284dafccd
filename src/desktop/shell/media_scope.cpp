/*
 * Keeps the resolved paths that may be served and tests a requested path against them by its real
 * location. Entries are only added, and paths are resolved before the mutex is taken, so the lock
 * covers just the two lists.
 */
#include "desktop/shell/media_scope.h"

#include <algorithm>

namespace tovu::desktop::shell {

namespace fs = std::filesystem;

namespace {

// Links and "..", resolved as far as the path exists, so that neither leads
// out of what was allowed.
fs::path resolved(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(fs::absolute(path, ec), ec);
  return ec ? fs::path() : out;
}

// Compares whole components, so /v/output is not inside /v/out, and asks for at least one
// component more, so a folder is not inside itself.
bool is_inside(const fs::path& path, const fs::path& folder) {
  auto [f, p] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return f == folder.end() && p != path.end();
}

}  // namespace

void MediaScope::allow_file(const fs::path& file) {
  fs::path r = resolved(file);
  if (r.empty()) return;
  std::lock_guard lock(mutex_);
  files_.push_back(std::move(r));
}

void MediaScope::allow_folder(const fs::path& folder) {
  fs::path r = resolved(folder);
  if (r.empty()) return;
  std::lock_guard lock(mutex_);
  folders_.push_back(std::move(r));
}

bool MediaScope::admits(const fs::path& path) const {
  if (!path.is_absolute()) return false;
  std::error_code ec;
  // Unlike resolved(), this fails for a path that does not exist, so a missing file is not
  // admitted.
  const fs::path real = fs::canonical(path, ec);
  if (ec) return false;
  std::lock_guard lock(mutex_);
  if (std::find(files_.begin(), files_.end(), real) != files_.end()) return true;
  return std::any_of(folders_.begin(), folders_.end(),
                     [&](const fs::path& folder) { return is_inside(real, folder); });
}

}  // namespace tovu::desktop::shell
