#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "desktop/worker/app_handle.h"
#include "desktop/worker/engine_status.h"
#include "desktop/worker/job_channel.h"
#include "desktop/worker/job_output.h"
#include "desktop/worker/job_progress.h"
#include "pipeline/engines.h"

namespace tovu::desktop::worker {

// What the job worker holds for its whole life. The application's folders, its
// windows and the engines live as long as the process.
struct JobWorkerContext {
  AppHandle app;
  const pipeline::Engines& engines;
  std::shared_ptr<SharedEngineStatus> status;
  // The job to stop; 0 for none.
  std::shared_ptr<std::atomic<uint64_t>> cancel_target;
  ClockFn now = MonotonicClock::now;
};

// Runs one job from "job:start" to "job:result", the engine status "working"
// meanwhile and "idle" after it, whatever the outcome.
void run_job(const JobWorkerContext& context, const JobRequest& request);

// Runs the jobs one at a time in the order sent; returns once every sending end
// is gone.
void run_job_worker(const JobWorkerContext& context, JobReceiver receiver);

// Starts run_job_worker on a detached thread with a 2 MiB stack and returns at
// once. When the thread cannot be created, `receiver` is dropped, so sending
// to it fails.
void spawn_job_worker(JobWorkerContext context, JobReceiver receiver);

}  // namespace tovu::desktop::worker
