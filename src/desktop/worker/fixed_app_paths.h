#pragma once

#include <filesystem>

#include "desktop/worker/app_paths.h"

namespace tovu::desktop::worker {

// Resolves the local data folder to a test's own folder.
class FixedAppPaths final : public AppPaths {
 public:
  explicit FixedAppPaths(std::filesystem::path local) : local_(std::move(local)) {}
  Result<std::filesystem::path> local_data_dir() const override { return local_; }
  Result<std::filesystem::path> resource_dir() const override {
    return error_from_message("no resources folder");
  }

 private:
  std::filesystem::path local_;
};

}  // namespace tovu::desktop::worker
