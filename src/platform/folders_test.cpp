/*
 * Sets the environment variables to known values and checks which one each folder lookup picks,
 * then inspects the temporary folder on disk.
 */
#include "platform/folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "testing/scoped_env.h"

namespace tovu::platform {
namespace {

using testing::ScopedEnv;

TEST(Folders, LocalAndRoamingFollowTheirVariablesInOrder) {
  ScopedEnv a("LOCALAPPDATA", nullptr), b("XDG_DATA_HOME", nullptr), c("HOME", "/home/u");
  // HOME is set as well, but the roaming lookup must stop at XDG_CONFIG_HOME, which comes before
  // it.
  ScopedEnv d("APPDATA", nullptr), e("XDG_CONFIG_HOME", "/cfg");
  EXPECT_EQ(local_appdata(), std::filesystem::path("/home/u/.local/share"));
  EXPECT_EQ(roaming_appdata(), std::filesystem::path("/cfg"));
  {
    // The platform-specific variables come first and are used as they are, with no suffix.
    ScopedEnv f("LOCALAPPDATA", "/win/local"), g("APPDATA", "/win/roaming");
    EXPECT_EQ(local_appdata(), std::filesystem::path("/win/local"));
    EXPECT_EQ(roaming_appdata(), std::filesystem::path("/win/roaming"));
  }
  ScopedEnv h("HOME", nullptr);
  EXPECT_FALSE(local_appdata().has_value());
}

TEST(Folders, PrivateTempIsOwnedAndClosedToOthers) {
  // Forces the fallback folder, the one whose mode and owner private_temp_dir checks itself.
  ScopedEnv a("XDG_RUNTIME_DIR", nullptr);
  auto dir = private_temp_dir();
  ASSERT_TRUE(dir) << dir.error().chain_text();
  struct stat st {};
  ASSERT_EQ(stat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);
  EXPECT_EQ(st.st_uid, getuid());
}

}  // namespace
}  // namespace tovu::platform
