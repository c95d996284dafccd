#pragma once

#include <filesystem>

#include "common/result.h"

namespace tovu::platform {

// An exclusive lock taken on a folder itself. There is no lock file: the
// kernel releases the lock when the holding process ends, however it ends,
// and nothing but the folder is ever left behind.
class FolderLock {
 public:
  // Takes the lock of the folder `path`, creating it (mode 0700, not its
  // parents) when missing, without waiting. Fails with EWOULDBLOCK while
  // another holds it, else with the errno of the failing step.
  static Result<FolderLock, int> try_acquire(const std::filesystem::path& path);

  FolderLock(FolderLock&& other) noexcept;
  FolderLock& operator=(FolderLock&&) = delete;
  // Releases the lock; the folder, if still there, stays.
  ~FolderLock();

 private:
  explicit FolderLock(int fd) : fd_(fd) {}

  int fd_ = -1;
};

}  // namespace tovu::platform
