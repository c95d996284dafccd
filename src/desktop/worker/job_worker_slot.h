#pragma once

#include <functional>
#include <mutex>
#include <optional>

#include "common/error.h"
#include "desktop/worker/job_channel.h"

namespace tovu::desktop::worker {

// The way to the job worker: the sending end of its channel once one runs.
class JobWorkerSlot {
 public:
  // Hands the request to the worker. When there is none yet, or the last one
  // has ended, a new channel is made and `spawn` starts a worker on its
  // receiving end; at most one per request. Fails with "worker did not start"
  // when even the new worker does not take the request.
  Status<> submit(JobRequest request, const std::function<void(JobReceiver)>& spawn);

  bool has_worker() const;

 private:
  mutable std::mutex mutex_;
  std::optional<JobSender> sender_;
};

}  // namespace tovu::desktop::worker
