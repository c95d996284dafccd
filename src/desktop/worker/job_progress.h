#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "desktop/worker/elapsed.h"
#include "desktop/worker/event_sink.h"
#include "pipeline/engines.h"

namespace tovu::desktop::worker {

inline constexpr std::string_view kJobProgressEvent = "job:progress";

using ClockFn = std::function<MonotonicClock::time_point()>;

// The name the front-end shows for a pipeline stage; Demux shares "separate"
// and Remux shares "mix".
std::string_view job_stage_name(pipeline::Stage stage);

// {"id":..,"stage":..,"frac":..}, the fraction as the shortest float text.
std::string job_progress_payload(uint64_t id, std::string_view stage, float frac);

// Turns one job's pipeline progress into "job:progress" events, at most one
// every 100 ms except for stage ends, and answers the job's cancellation.
class JobProgressReporter {
 public:
  JobProgressReporter(EventSink& events, const std::atomic<uint64_t>& cancel_target, uint64_t id,
                      ClockFn now);

  // The job's progress callback: false once the cancel target names this job.
  bool report(pipeline::Stage stage, float frac);

 private:
  EventSink& events_;
  const std::atomic<uint64_t>& cancel_target_;
  uint64_t id_;
  ClockFn now_;
  MonotonicClock::time_point last_emit_;
  std::string last_stage_;
  float last_frac_ = -1.0f;
};

}  // namespace tovu::desktop::worker
