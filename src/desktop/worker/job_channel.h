#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "desktop/worker/job_request.h"

namespace tovu::desktop::worker {

namespace detail {
struct JobChannelState {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<JobRequest> queue;
  size_t senders = 0;
  bool receiver_alive = true;
};
}  // namespace detail

// A sending end of the job channel; copies are further sending ends.
class JobSender {
 public:
  explicit JobSender(std::shared_ptr<detail::JobChannelState> state);
  JobSender(const JobSender& other);
  JobSender& operator=(const JobSender&) = delete;
  ~JobSender();

  // Queues the request without waiting; hands it back when the receiving end
  // is gone.
  std::optional<JobRequest> send(JobRequest request);

 private:
  std::shared_ptr<detail::JobChannelState> state_;
};

// The one receiving end.
class JobReceiver {
 public:
  explicit JobReceiver(std::shared_ptr<detail::JobChannelState> state);
  JobReceiver(JobReceiver&&) = default;
  JobReceiver& operator=(JobReceiver&&) = delete;
  ~JobReceiver();

  // The next request in the order sent; none once every sending end is gone
  // and the queue is empty.
  std::optional<JobRequest> receive();

 private:
  std::shared_ptr<detail::JobChannelState> state_;
};

// An unbounded first-in-first-out channel of jobs.
std::pair<JobSender, JobReceiver> make_job_channel();

}  // namespace tovu::desktop::worker
