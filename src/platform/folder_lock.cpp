#include "platform/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace tovu::platform {

Result<FolderLock, int> FolderLock::try_acquire(const std::filesystem::path& path) {
  for (;;) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
      // Removed by its holder between the two steps: made afresh.
      if (errno == ENOENT) continue;
      return errno;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int code = errno;
      ::close(fd);
      return code;
    }
    // A holder may remove the folder before it lets go: a lock taken on a
    // folder that is no longer at the path guards nothing, and the path is
    // tried afresh.
    struct stat held {
    }, at_path{};
    if (::fstat(fd, &held) != 0) {
      const int code = errno;
      ::close(fd);
      return code;
    }
    if (::lstat(path.c_str(), &at_path) == 0 && held.st_dev == at_path.st_dev &&
        held.st_ino == at_path.st_ino) {
      return FolderLock(fd);
    }
    ::close(fd);
  }
}

FolderLock::FolderLock(FolderLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FolderLock::~FolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace tovu::platform
