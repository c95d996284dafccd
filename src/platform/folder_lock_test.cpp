#include "platform/folder_lock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "testing/temp_dir.h"

namespace tovu::platform {
namespace {

namespace fs = std::filesystem;

TEST(FolderLock, OneHolderAtATimeAndNothingButTheFolderLeftBehind) {
  testing::TempDir dir;
  const fs::path work = dir.path() / "work";
  {
    auto held = FolderLock::try_acquire(work);
    ASSERT_TRUE(held);
    EXPECT_TRUE(fs::is_directory(work));
    auto second = FolderLock::try_acquire(work);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), EWOULDBLOCK);
    std::ofstream(work / "audio.wav") << "done";
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 1);
  EXPECT_TRUE(fs::exists(work / "audio.wav"));

  // A holder that dies without letting go leaves the folder, but not the lock.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(FolderLock::try_acquire(work) ? 0 : 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(status, 0);
  EXPECT_TRUE(FolderLock::try_acquire(work));

  // A holder that removes its folder before letting go hands a new folder on.
  {
    auto held = FolderLock::try_acquire(work);
    ASSERT_TRUE(held);
    fs::remove_all(work);
  }
  EXPECT_TRUE(FolderLock::try_acquire(work));
  EXPECT_TRUE(fs::is_directory(work));

  std::ofstream(dir.path() / "file") << "";
  auto not_folder = FolderLock::try_acquire(dir.path() / "file");
  ASSERT_FALSE(not_folder);
  EXPECT_EQ(not_folder.error(), ENOTDIR);
  auto nowhere = FolderLock::try_acquire(dir.path() / "no" / "work");
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error(), ENOENT);
}

}  // namespace
}  // namespace tovu::platform
