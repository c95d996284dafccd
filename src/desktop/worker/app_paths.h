#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "common/error.h"

namespace tovu::desktop::worker {

// The window framework's path resolver: where the application's per-user data
// and its packaged resources live.
class AppPaths {
 public:
  virtual ~AppPaths() = default;
  // The per-user local data folder joined with the application identifier, or
  // the error "unknown path".
  virtual Result<std::filesystem::path> local_data_dir() const = 0;
  // The folder the installed program's packaged resources lie under.
  virtual Result<std::filesystem::path> resource_dir() const = 0;
};

// The resolver of an installed program: the local data folder of this user, and
// the resources beside the running executable.
class SystemAppPaths final : public AppPaths {
 public:
  Result<std::filesystem::path> local_data_dir() const override;
  Result<std::filesystem::path> resource_dir() const override;
};

inline constexpr std::string_view kUnknownPath = "unknown path";

// The folder the language files are downloaded into; nothing is created.
Result<std::filesystem::path> models_dir(const AppPaths& app);

// A path inside the packaged resources when it exists; a resolver failure
// counts as absent.
std::optional<std::filesystem::path> resource_file(const AppPaths& app,
                                                   const std::filesystem::path& relative);

}  // namespace tovu::desktop::worker
