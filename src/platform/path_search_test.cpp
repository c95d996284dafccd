/*
 * Fills a temporary folder with decoys and one right answer, points PATH at them and checks which
 * candidate find_on_path picks.
 */
#include "platform/path_search.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace tovu::platform {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;

// Sets the mode with chmod after writing, since the umask does not narrow a chmod as it does a
// creation mode.
void touch(const fs::path& p, mode_t mode) {
  std::ofstream(p) << "#!/bin/sh\n";
  ::chmod(p.c_str(), mode);
}

TEST(PathSearch, TakesTheFirstExecutableFileInOrder) {
  testing::TempDir tmp;
  const fs::path plain = tmp.path() / "plain", folder = tmp.path() / "folder",
                 good = tmp.path() / "good", later = tmp.path() / "later";
  for (const auto& d : {plain, folder, good, later}) fs::create_directories(d);
  touch(plain / "tool", 0644);  // not executable
  // A folder with the tool's name can pass an execute check, so only the regular-file test rules
  // it out.
  fs::create_directories(folder / "tool");
  touch(good / "tool", 0755);
  // Qualifies just as the one in good does, so only the order in PATH decides.
  touch(later / "tool", 0755);
  // The current folder holds one too; an empty or relative entry must not find it.
  fs::current_path(good);
  const std::string path = ":.:relative:" + plain.string() + ":" + folder.string() + ":" +
                           good.string() + ":" + later.string();
  ScopedEnv env("PATH", path.c_str());
  EXPECT_EQ(find_on_path("tool"), good / "tool");
  EXPECT_EQ(find_on_path("missing"), std::nullopt);
  // A name with a slash is refused before any folder is tried.
  EXPECT_EQ(find_on_path("good/tool"), std::nullopt);
  EXPECT_EQ(find_on_path(""), std::nullopt);
  fs::current_path("/");
}

TEST(PathSearch, NoPathVariableFindsNothing) {
  ScopedEnv env("PATH", nullptr);
  EXPECT_EQ(find_on_path("sh"), std::nullopt);
}

}  // namespace
}  // namespace tovu::platform
