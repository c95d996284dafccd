/*
 * Keeps the sending end of the current worker's channel and replaces it when a send shows that the
 * worker is gone. One mutex covers the whole hand-over, so simultaneous submitters cannot each
 * start a worker.
 */
#include "desktop/worker/job_worker_slot.h"

namespace tovu::desktop::worker {

Status<> JobWorkerSlot::submit(JobRequest request, const std::function<void(JobReceiver)>& spawn) {
  std::lock_guard lock(mutex_);
  if (sender_) {
    auto returned = sender_->send_or_return(std::move(request));
    if (!returned) return {};
    request = std::move(*returned);
    sender_.reset();
  }
  auto [sender, receiver] = make_job_channel();
  // Runs with the mutex held, so `spawn` must not call back into this slot.
  spawn(std::move(receiver));
  if (sender.send_or_return(std::move(request))) return error_from_message("worker did not start");
  // Stored only after the first send succeeded; a failed start leaves the slot empty for the next
  // request.
  sender_.emplace(sender);
  return {};
}

bool JobWorkerSlot::has_worker() const {
  std::lock_guard lock(mutex_);
  return sender_.has_value();
}

}  // namespace tovu::desktop::worker
