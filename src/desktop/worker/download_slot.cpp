/*
 * Lets one download run at a time, a non-null flag marking the slot as taken.
 */
#include "desktop/worker/download_slot.h"

namespace tovu::desktop::worker {

CancelFlag DownloadSlot::try_start() {
  std::lock_guard lock(mutex_);
  if (flag_) return nullptr;
  // Each start gets its own flag, so an earlier cancel cannot stop a later download.
  flag_ = std::make_shared<std::atomic<bool>>(false);
  return flag_;
}

void DownloadSlot::cancel() {
  std::lock_guard lock(mutex_);
  if (flag_) flag_->store(true);
}

void DownloadSlot::finish() {
  std::lock_guard lock(mutex_);
  flag_.reset();
}

bool DownloadSlot::running() const {
  std::lock_guard lock(mutex_);
  return flag_ != nullptr;
}

}  // namespace tovu::desktop::worker
