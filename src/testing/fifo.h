#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

namespace tovu::testing {

// A FIFO under a file's name, for code that must not read one. A reader that
// gets stuck on it (opening it waits for a writer, reading it waits for data)
// is freed after `patience` by opening the writing end and closing it again,
// so the reader sees an empty file and the test fails instead of hanging.
class FreeingFifo {
 public:
  explicit FreeingFifo(std::filesystem::path path,
                       std::chrono::milliseconds patience = std::chrono::seconds(3))
      : path_(std::move(path)) {
    std::filesystem::create_directories(path_.parent_path());
    made_ = ::mkfifo(path_.c_str(), 0600) == 0;
    watchdog_ = std::thread([this, patience] { watch(patience); });
  }
  ~FreeingFifo() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    stop_.notify_all();
    watchdog_.join();
  }
  FreeingFifo(const FreeingFifo&) = delete;
  FreeingFifo& operator=(const FreeingFifo&) = delete;

  bool made() const { return made_; }
  // Whether a reader had to be freed.
  bool reader_was_stuck() const { return stuck_.load(); }

 private:
  void watch(std::chrono::milliseconds patience) {
    std::unique_lock lock(mutex_);
    if (stop_.wait_for(lock, patience, [this] { return stopping_; })) return;
    while (!stop_.wait_for(lock, std::chrono::milliseconds(20), [this] { return stopping_; })) {
      // Succeeds only while someone holds the reading end.
      int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) {
        stuck_ = true;
        ::close(fd);
      }
    }
  }

  std::filesystem::path path_;
  bool made_ = false;
  std::atomic<bool> stuck_{false};
  std::mutex mutex_;
  std::condition_variable stop_;
  bool stopping_ = false;
  std::thread watchdog_;
};

}  // namespace tovu::testing
