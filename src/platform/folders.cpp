/*
 * Resolves per-user folders from environment variables, taking the first one that is set and not
 * empty. The temporary folder has a further fallback, created on demand and checked before its
 * path is returned.
 */
#include "platform/folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace tovu::platform {
namespace {

std::optional<std::filesystem::path> env_folder(const char* name) {
  const char* v = std::getenv(name);
  // An empty variable counts as unset, so the search moves on to the next one.
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::filesystem::path(v);
}

std::optional<std::filesystem::path> first_folder(const char* primary, const char* xdg,
                                                  const char* home_suffix) {
  if (auto p = env_folder(primary)) return p;
  if (auto p = env_folder(xdg)) return p;
  if (auto home = env_folder("HOME")) return *home / home_suffix;
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> local_appdata() {
  return first_folder("LOCALAPPDATA", "XDG_DATA_HOME", ".local/share");
}

std::optional<std::filesystem::path> roaming_appdata() {
  return first_folder("APPDATA", "XDG_CONFIG_HOME", ".config");
}

Result<std::filesystem::path> private_temp_dir() {
  if (auto runtime = env_folder("XDG_RUNTIME_DIR")) return *runtime;
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::filesystem::path dir = base / ("tovu-" + std::to_string(::getuid()));
  // EEXIST is accepted because an earlier run may have made the folder; the checks below then
  // decide whether it can be used.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return error_with_context("creating " + dir.string(), wrap_io_error(errno));
  }
  struct stat st {};
  // lstat does not follow links, so a symbolic link at this path fails the directory test even
  // when it leads to a folder.
  if (::lstat(dir.c_str(), &st) != 0) {
    return error_with_context("checking " + dir.string(), wrap_io_error(errno));
  }
  // The mask 077 covers the group and other bits: mode 0755 leaves 055 and is refused, 0700 leaves
  // 0 and passes.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
    return error_from_format("temporary folder {} is not private to this user", dir.string());
  }
  return dir;
}

}  // namespace tovu::platform
