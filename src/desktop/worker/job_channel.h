#pragma once

#include <utility>

#include "common/channel.h"
#include "desktop/worker/job_request.h"

namespace tovu::desktop::worker {

// The job worker's unbounded first-in-first-out channel. A sender hands a
// request back once the worker is gone, so a new worker can take it.
using JobChannel = Channel<JobRequest>;
using JobSender = JobChannel::Sender;
using JobReceiver = JobChannel::Receiver;

inline std::pair<JobSender, JobReceiver> make_job_channel() { return JobChannel::make(); }

}  // namespace tovu::desktop::worker
