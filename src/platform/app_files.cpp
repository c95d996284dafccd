/*
 * Looks up files without throwing: a failed status query counts as absent, and a missing local
 * data folder travels on as nullopt, so unresolved paths can go straight into first_existing.
 */
#include "platform/app_files.h"

#include "platform/folders.h"

namespace tovu::platform {

namespace fs = std::filesystem;

bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

bool is_file(const fs::path& path) {
  std::error_code ec;
  // Anything that is not a directory passes, such as a device or a socket, and links are judged by
  // their target.
  fs::file_status st = fs::status(path, ec);
  return !ec && fs::exists(st) && !fs::is_directory(st);
}

std::optional<fs::path> app_data_dir(std::string_view app_id) {
  auto local = local_appdata();
  if (!local) return std::nullopt;
  return *local / app_id;
}

std::optional<fs::path> sibling_model_file(std::string_view app_id, std::string_view file_name) {
  auto dir = app_data_dir(app_id);
  if (!dir) return std::nullopt;
  fs::path candidate = *dir / "models" / file_name;
  if (!is_file(candidate)) return std::nullopt;
  return candidate;
}

std::optional<fs::path> first_existing(std::initializer_list<std::optional<fs::path>> candidates) {
  // List order is priority, and the search stops at the first hit.
  for (const auto& c : candidates) {
    if (c && path_exists(*c)) return c;
  }
  return std::nullopt;
}

}  // namespace tovu::platform
