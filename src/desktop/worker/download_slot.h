#pragma once

#include <atomic>
#include <memory>
#include <mutex>

namespace tovu::desktop::worker {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// Whether a model download runs, and the flag that stops it. Filled only when a
// download starts and emptied only by that download when it ends.
class DownloadSlot {
 public:
  // A new cancel flag stored in the slot, or null when a download runs already.
  CancelFlag try_start();
  // Raises the running download's flag; nothing when none runs.
  void cancel();
  // Empties the slot.
  void finish();
  bool running() const;

 private:
  mutable std::mutex mutex_;
  CancelFlag flag_;
};

}  // namespace tovu::desktop::worker
