#include "desktop/worker/job_channel.h"

namespace tovu::desktop::worker {

JobSender::JobSender(std::shared_ptr<detail::JobChannelState> state) : state_(std::move(state)) {
  std::lock_guard lock(state_->mutex);
  ++state_->senders;
}

JobSender::JobSender(const JobSender& other) : JobSender(other.state_) {}

JobSender::~JobSender() {
  {
    std::lock_guard lock(state_->mutex);
    --state_->senders;
  }
  state_->ready.notify_all();
}

std::optional<JobRequest> JobSender::send(JobRequest request) {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_alive) return request;
    state_->queue.push_back(std::move(request));
  }
  state_->ready.notify_one();
  return std::nullopt;
}

JobReceiver::JobReceiver(std::shared_ptr<detail::JobChannelState> state)
    : state_(std::move(state)) {}

JobReceiver::~JobReceiver() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->receiver_alive = false;
  state_->queue.clear();
}

std::optional<JobRequest> JobReceiver::receive() {
  std::unique_lock lock(state_->mutex);
  state_->ready.wait(lock, [this] { return !state_->queue.empty() || state_->senders == 0; });
  if (state_->queue.empty()) return std::nullopt;
  JobRequest request = std::move(state_->queue.front());
  state_->queue.pop_front();
  return request;
}

std::pair<JobSender, JobReceiver> make_job_channel() {
  auto state = std::make_shared<detail::JobChannelState>();
  return {JobSender(state), JobReceiver(state)};
}

}  // namespace tovu::desktop::worker
