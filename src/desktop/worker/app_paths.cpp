/*
 * Works out the data and resource folders and builds paths under them; models_dir hands a
 * resolver's error on to its caller.
 */
#include "desktop/worker/app_paths.h"

#include "platform/app_files.h"
#include "platform/folders.h"

namespace tovu::desktop::worker {

namespace fs = std::filesystem;

Result<fs::path> SystemAppPaths::local_data_dir() const {
  auto dir = platform::app_data_dir(platform::kAppIdentifier);
  if (!dir) return error_from_message(kUnknownPath);
  return *dir;
}

Result<fs::path> SystemAppPaths::resource_dir() const {
  std::error_code ec;
  // The link names the running executable itself, so the result depends neither on the working
  // directory nor on the command that started the program.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return wrap_io_error(ec.value());
  return exe.parent_path();
}

Result<fs::path> models_dir(const AppPaths& app) {
  TOVU_ASSIGN(fs::path local, app.local_data_dir());
  return local / "models";
}

std::optional<fs::path> resource_file(const AppPaths& app, const fs::path& relative) {
  auto dir = app.resource_dir();
  if (!dir) return std::nullopt;
  fs::path candidate = *dir / relative;
  if (!platform::path_exists(candidate)) return std::nullopt;
  return candidate;
}

}  // namespace tovu::desktop::worker
