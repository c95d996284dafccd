#pragma once

#include <filesystem>

#include "platform/app_files.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace tovu::desktop {

// Points the per-user roaming and local folders into a fresh folder of the
// test for its lifetime.
class TestUserFolders {
 public:
  TestUserFolders()
      : roaming_env_("APPDATA", (dir_.path() / "roaming").c_str()),
        local_env_("LOCALAPPDATA", (dir_.path() / "local").c_str()) {
    std::filesystem::create_directories(roaming());
    std::filesystem::create_directories(local());
  }

  std::filesystem::path root() const { return dir_.path(); }
  std::filesystem::path roaming() const { return dir_.path() / "roaming"; }
  std::filesystem::path local() const { return dir_.path() / "local"; }
  // The application's configuration folder; not created.
  std::filesystem::path config() const { return roaming() / platform::kAppIdentifier; }

 private:
  testing::TempDir dir_;
  testing::ScopedEnv roaming_env_;
  testing::ScopedEnv local_env_;
};

// No variable names a roaming folder.
class NoRoamingFolder {
 private:
  testing::ScopedEnv appdata_{"APPDATA", nullptr};
  testing::ScopedEnv xdg_{"XDG_CONFIG_HOME", nullptr};
  testing::ScopedEnv home_{"HOME", nullptr};
};

}  // namespace tovu::desktop
