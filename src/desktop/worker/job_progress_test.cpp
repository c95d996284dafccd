#include "desktop/worker/job_progress.h"

#include <gtest/gtest.h>

#include <cmath>

#include "desktop/worker/event_recorder.h"

namespace tovu::desktop::worker {
namespace {

using pipeline::Stage;
using std::chrono::milliseconds;

// A clock the test sets by hand.
struct ManualClock {
  MonotonicClock::time_point t{};
  ClockFn fn() {
    return [this] { return t; };
  }
  void at(int ms) { t = MonotonicClock::time_point{} + milliseconds(ms); }
};

TEST(JobProgress, StageEndsAlwaysAndStepsAtMostEvery100Ms) {
  struct Call {
    int ms;
    Stage stage;
    float frac;
    const char* sent;  // the payload, or null
  };
  const float nan = std::nanf("");
  const std::vector<Call> calls{
      {0, Stage::Demux, 0.0f, nullptr},  // less than 100 ms since the state was made
      {5, Stage::Demux, 1.0f, R"({"id":7,"stage":"separate","frac":1.0})"},
      {60, Stage::Separate, 0.0f, nullptr},
      {104, Stage::Separate, 0.0f, nullptr},  // 99 ms
      {105, Stage::Separate, 1.0f / 3.0f, R"({"id":7,"stage":"separate","frac":0.33333334})"},
      {150, Stage::Separate, 1.0f, R"({"id":7,"stage":"separate","frac":1.0})"},
      {9000, Stage::Separate, 1.0f, nullptr},  // the same pair, however late
      {9001, Stage::Transcribe, 0.0f, R"({"id":7,"stage":"transcribe","frac":0.0})"},
      {9002, Stage::Transcribe, 1.0f, R"({"id":7,"stage":"transcribe","frac":1.0})"},
      {9200, Stage::Translate, nan, R"({"id":7,"stage":"translate","frac":null})"},
      {9250, Stage::Translate, nan, nullptr},  // a NaN differs, but 50 ms is too soon
      {9300, Stage::Translate, nan, R"({"id":7,"stage":"translate","frac":null})"},
      {9000, Stage::Translate, 0.5f, nullptr},  // the clock went back: no time passed
      {9500, Stage::Mix, 1.0f, R"({"id":7,"stage":"mix","frac":1.0})"},
      {9900, Stage::Remux, 1.0f, nullptr},  // Remux shares "mix"
      {9901, Stage::Remux, 2.0f, R"({"id":7,"stage":"mix","frac":2.0})"},
  };
  EventRecorder events;
  std::atomic<uint64_t> cancel_target{3};
  ManualClock clock;
  JobProgressReporter reporter(events, cancel_target, 7, clock.fn());
  for (const Call& call : calls) {
    SCOPED_TRACE(call.ms);
    events.clear();
    clock.at(call.ms);
    EXPECT_TRUE(reporter.report(call.stage, call.frac));
    if (call.sent) {
      EXPECT_EQ(events.events(), (std::vector<RecordedEvent>{{"job:progress", call.sent}}));
    } else {
      EXPECT_TRUE(events.events().empty());
    }
  }
}

TEST(JobProgress, TheCancelTargetStopsOnlyItsJobAndChangesNothing) {
  EventRecorder events;
  std::atomic<uint64_t> cancel_target{0};
  ManualClock clock;
  JobProgressReporter reporter(events, cancel_target, 4, clock.fn());
  clock.at(200);
  cancel_target = 4;
  EXPECT_FALSE(reporter.report(Stage::Separate, 0.5f));
  EXPECT_FALSE(reporter.report(Stage::Mix, 1.0f));
  EXPECT_TRUE(events.events().empty());
  // The refused calls left the state as it was: the same pair is still new.
  cancel_target = 5;
  EXPECT_TRUE(reporter.report(Stage::Separate, 0.5f));
  EXPECT_EQ(events.events().size(), 1u);
}

}  // namespace
}  // namespace tovu::desktop::worker
