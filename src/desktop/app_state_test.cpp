/*
 * Tests the process-wide application state and the check on event names. The registry has no way
 * to clear a state, so the first test needs a process in which none was registered before it. The
 * second sends events through a recorder and counts what arrived.
 */
#include "desktop/app_state.h"

#include <gtest/gtest.h>

#include "common/json_writer.h"
#include "desktop/worker/event_recorder.h"

namespace tovu::desktop {
namespace {

TEST(AppState, StartsIdleAndTheFirstRegistrationStays) {
  EXPECT_EQ(app_state(), nullptr);
  auto first = std::make_unique<AppState>();
  AppState* kept = first.get();
  // Ownership moves to the registry here; `kept` stays valid because a registered state is never
  // replaced.
  ASSERT_TRUE(register_app_state(std::move(first)));
  EXPECT_FALSE(register_app_state(std::make_unique<AppState>()));
  ASSERT_EQ(app_state(), kept);

  EXPECT_EQ(json_compact(worker::serialize_engine_status(kept->status->get())),
            R"({"state":"idle","message":null})");
  EXPECT_EQ(kept->next_job_id.load(), 1u);
  EXPECT_EQ(kept->cancel_target->load(), 0u);
  EXPECT_FALSE(kept->worker.has_worker());
  EXPECT_FALSE(kept->download.running());
}

TEST(EmitEvent, RefusesNamesOutsideItsAlphabet) {
  worker::EventRecorder recorder;
  for (const char* name : {"job:start", "job:progress", "job:result", "engine:status",
                           "model:progress", "model:done", "model:error", "dev:drop", "a-b/c_9"}) {
    EXPECT_TRUE(worker::emit_event(recorder, name, JsonValue::Object{}).ok()) << name;
  }
  for (const char* name : {"job start", "job.start", "jöb"}) {
    EXPECT_FALSE(worker::emit_event(recorder, name, JsonValue::Object{}).ok()) << name;
  }
  // Nine names were accepted above; the three refused ones must leave no event.
  EXPECT_EQ(recorder.events().size(), 9u);
}

}  // namespace
}  // namespace tovu::desktop
