/*
 * Walks one lock path through its life: held, released, abandoned by a dead process, and
 * impossible to create.
 */
#include "platform/file_lock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testing/temp_dir.h"

namespace tovu::platform {
namespace {

namespace fs = std::filesystem;

TEST(FileLock, OneHolderAtATimeAndNoFileLeftBehind) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "work.lock";
  {
    auto held = FileLock::try_acquire(path);
    ASSERT_TRUE(held);
    // flock ties the lock to the open file, so a second open conflicts even within one process.
    auto second = FileLock::try_acquire(path);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), EWOULDBLOCK);
  }
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(FileLock::try_acquire(path));

  // A holder that dies without letting go leaves the file, but not the lock.
  const pid_t child = ::fork();
  // _exit runs no destructors, so the child's lock file is not unlinked and only the kernel's
  // release frees the lock.
  if (child == 0) ::_exit(FileLock::try_acquire(path) ? 0 : 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(status, 0);
  EXPECT_TRUE(fs::exists(path));
  EXPECT_TRUE(FileLock::try_acquire(path));

  auto nowhere = FileLock::try_acquire(dir.path() / "no" / "work.lock");
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error(), ENOENT);
}

}  // namespace
}  // namespace tovu::platform
