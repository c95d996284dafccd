#pragma once

#include <filesystem>

#include "common/result.h"

namespace tovu::platform {

// An exclusive lock held through a lock file. The kernel releases it when the
// holding process ends, however it ends, so a lock is never left behind.
class FileLock {
 public:
  // Takes the lock of `path`, creating the file, without waiting. Fails with
  // EWOULDBLOCK while another holds it, else with the errno of the failing step.
  static Result<FileLock, int> try_acquire(const std::filesystem::path& path);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&&) = delete;
  // Removes the lock file, then releases the lock.
  ~FileLock();

 private:
  FileLock(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}

  std::filesystem::path path_;
  int fd_ = -1;
};

}  // namespace tovu::platform
