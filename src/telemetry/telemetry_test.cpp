#include "telemetry/telemetry.h"

#include <gtest/gtest.h>

#include <fstream>

#include "common/json_value.h"
#include "platform/process.h"
#include "telemetry/crash_report.h"
#include "telemetry/opt_out.h"
#include "telemetry/queue_file.h"
#include "telemetry/test_support.h"
#include "testing/read_file.h"
#include "testing/temp_dir.h"

namespace tovu::telemetry {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The names of a batch's events, and every event's session.
std::vector<std::string> event_names(const std::string& body, const std::string& session) {
  auto batch = parse_json(body);
  EXPECT_TRUE(batch);
  std::vector<std::string> names;
  for (const JsonValue& event : *batch->find("events")->as_array()) {
    names.push_back(*event.find("e")->as_string());
    EXPECT_EQ(*event.find("s")->as_string(), session);
    EXPECT_NE(event.find("t"), nullptr);
  }
  return names;
}

// The names of the queued events, oldest first.
std::vector<std::string> queued_names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const Event& event : read_queue_file(folder / "telemetry-queue.jsonl", 1000)) {
    names.push_back(event.e);
  }
  return names;
}

// Ends the run and waits for the thread to be done with it.
void shut_down(const TelemetryHandle& handle) {
  telemetry_shutdown(handle);
  ASSERT_TRUE(handle.sender.wait_receiver_gone(10s));
}

class TelemetryTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  testing::RecordingServer server_;
  ApiBaseOverride api_{server_.base()};
};

TEST_F(TelemetryTest, EventsArriveInOneBatchAtShutdown) {
  TelemetryHandle handle = start_telemetry(dir_.path(), "0.7.0", true);
  ASSERT_EQ(handle.session_id->size(), 16u);
  telemetry_track(handle, "app_open");
  EXPECT_TRUE(handle.sender.send(telemetry_event(handle, "tovu_run", 61.25)));
  telemetry_track(handle, "settings_open");
  shut_down(handle);

  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/api/telemetry");
  EXPECT_EQ(event_names(requests[0].body, *handle.session_id),
            (std::vector<std::string>{"app_open", "tovu_run", "settings_open", "app_close"}));
  auto batch = parse_json(requests[0].body);
  const auto& events = *batch->find("events")->as_array();
  EXPECT_EQ(events[1].find("d")->data(), JsonValue(61.25).data());
  EXPECT_NE(events[3].find("d"), nullptr);
  EXPECT_EQ(*batch->find("installId")->as_string(),
            testing::read_file(dir_.path() / "telemetry-id"));
  EXPECT_FALSE(fs::exists(dir_.path() / "telemetry-queue.jsonl"));

  // After the end, recording neither blocks nor fails for the caller.
  telemetry_track(handle, "late");
  EXPECT_FALSE(handle.sender.send(Shutdown{}));
  telemetry_shutdown(handle);
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(TelemetryTest, SwitchedAtRunTime) {
  TelemetryHandle handle = start_telemetry(dir_.path(), "0.7.0", true);
  telemetry_track(handle, "app_open");
  handle.sender.send(SetEnabled{false});
  telemetry_track(handle, "dropped");
  handle.sender.send(SetEnabled{true});
  telemetry_track(handle, "export_video");
  shut_down(handle);

  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(event_names(requests[0].body, *handle.session_id),
            (std::vector<std::string>{"app_open", "analytics_off"}));
  EXPECT_EQ(event_names(requests[1].body, *handle.session_id),
            (std::vector<std::string>{"analytics_on", "export_video", "app_close"}));
}

TEST_F(TelemetryTest, ServerTroubleLosesNothing) {
  for (int status : {500, 0}) {
    {
      testing::RecordingServer failing(500);
      ApiBaseOverride api(status == 500 ? failing.base() : closed_base());
      TelemetryHandle handle = start_telemetry(dir_.path(), "0.7.0", true);
      telemetry_track(handle, "app_open");
      telemetry_track(handle, "preview_voice");
      shut_down(handle);
    }
    std::string queue = testing::read_file(dir_.path() / "telemetry-queue.jsonl");
    EXPECT_NE(queue.find("\"e\":\"preview_voice\""), std::string::npos);

    // The next run sends the queued events first.
    TelemetryHandle next = start_telemetry(dir_.path(), "0.7.0", true);
    shut_down(next);
    auto requests = server_.requests();
    ASSERT_FALSE(requests.empty());
    auto batch = parse_json(requests.back().body);
    const auto& events = *batch->find("events")->as_array();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(*events[1].find("e")->as_string(), "preview_voice");
    EXPECT_EQ(*events[2].find("e")->as_string(), "app_close");
    EXPECT_FALSE(fs::exists(dir_.path() / "telemetry-queue.jsonl"));
  }
}

// The application ends 400 ms after it told telemetry to stop, whatever the
// thread is doing. An upload in flight to a server that does not answer is
// given up at once (not after the 10 s time-out), and every event is in the
// queue file before the final upload starts.
TEST_F(TelemetryTest, AnExitDuringAnUploadLosesNoEvent) {
  for (bool crash_report : {false, true}) {
    SCOPED_TRACE(crash_report ? "crash report in flight" : "events in flight");
    testing::TempDir dir;
    std::ofstream(dir.path() / "telemetry-queue.jsonl")
        << "{\"e\":\"old1\"}\n{\"e\":\"old2\"}\n{\"e\":\"old3\"}\n";
    if (crash_report) {
      std::ofstream(dir.path() / "crash-pending.json") << crash_report_json({"m", "l", "t", "b"});
    }
    testing::RecordingServer slow;
    slow.hold();
    ApiBaseOverride api(slow.base());
    TelemetryHandle handle = start_telemetry(dir.path(), "0.7.0", true);
    std::vector<std::string> expected = {"old1", "old2", "old3"};
    if (!crash_report) {
      // The twentieth event starts an upload.
      for (int i = 0; i < 20; ++i) telemetry_track(handle, "tovu_run");
      expected.insert(expected.end(), 20, "tovu_run");
    }
    ASSERT_TRUE(slow.wait_for(1));
    telemetry_track(handle, "export_video");
    telemetry_track(handle, "preview_voice");
    telemetry_shutdown(handle);
    // The final upload, held like the first.
    ASSERT_TRUE(slow.wait_for(2, 5s));
    expected.insert(expected.end(), {"export_video", "preview_voice", "app_close"});
    EXPECT_EQ(queued_names(dir.path()), expected);
    EXPECT_EQ(fs::exists(dir.path() / "crash-pending.json"), crash_report);
    slow.release();
    ASSERT_TRUE(handle.sender.wait_receiver_gone(10s));
  }
}

// Every message of a burst would try an upload against a failing server that
// takes 50 ms to answer; once the application exits only the final one is
// made, and the newest 500 events are queued.
TEST_F(TelemetryTest, ABurstAgainstAFailingServerIsQueuedAtExit) {
  testing::RecordingServer failing(503);
  failing.hold(50ms);
  ApiBaseOverride api(failing.base());
  TelemetryHandle handle = start_telemetry(dir_.path(), "0.7.0", true);
  for (int i = 0; i < 650; ++i) telemetry_track(handle, "tovu_run");
  telemetry_shutdown(handle);
  ASSERT_TRUE(handle.sender.wait_receiver_gone(10s));
  std::vector<std::string> expected(499, "tovu_run");
  expected.push_back("app_close");
  EXPECT_EQ(queued_names(dir_.path()), expected);
}

// With little memory to spare, a large queue file costs only its newest events,
// and running out of memory in the telemetry thread does not end the program.
TEST_F(TelemetryTest, NeitherALargeQueueNorAFaultEndsTheProgram) {
  std::string queue;
  const std::string padding(60, 'p');
  for (int i = 0; i < 400000; ++i) {
    queue += R"({"e":"tovu_run","s":"0123456789abcdef","x":")" + padding + R"(","t":)" +
             std::to_string(i) + "}\n";
  }
  std::ofstream(dir_.path() / "telemetry-queue.jsonl") << queue;
  std::string().swap(queue);
  auto run = platform::run_process(TOVU_MEMORY_CHILD, {dir_.path().string(), "queue"});
  ASSERT_TRUE(run);
  EXPECT_EQ(run->exit_code, 0) << run->standard_error;
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  auto batch = parse_json(requests[0].body);
  ASSERT_TRUE(batch);
  const auto& events = *batch->find("events")->as_array();
  ASSERT_EQ(events.size(), 501u);
  EXPECT_EQ(events[0].find("t")->data(), JsonValue(uint64_t{399500}).data());
  EXPECT_EQ(*events[500].find("e")->as_string(), "app_close");

  run = platform::run_process(TOVU_MEMORY_CHILD, {dir_.path().string(), "event"});
  ASSERT_TRUE(run);
  EXPECT_EQ(run->exit_code, 0) << run->standard_error;
}

TEST_F(TelemetryTest, NothingIsSentWhenOptedOut) {
  std::ofstream(dir_.path() / "user-registry.json")
      << R"({"Software\\Quillmere": {"DisableAnalytics": {"type": "string", "value": "yes"}}})";
  platform::Registry registry(dir_.path() / "user-registry.json", dir_.path() / "none.json");
  bool opted_out = find_analytics_opt_out(std::nullopt, dir_.path(), registry);
  ASSERT_TRUE(opted_out);

  std::ofstream(dir_.path() / "telemetry-queue.jsonl") << "{\"e\":\"queued\"}\n";
  std::ofstream(dir_.path() / "crash-pending.json") << crash_report_json({"m", "l", "t", "b"});
  TelemetryHandle handle = start_telemetry(dir_.path(), "0.7.0", !opted_out);
  telemetry_track(handle, "app_open");
  for (int i = 0; i < 25; ++i) telemetry_track(handle, "tovu_run");
  shut_down(handle);

  EXPECT_TRUE(server_.requests().empty());
  EXPECT_FALSE(fs::exists(dir_.path() / "telemetry-queue.jsonl"));
  EXPECT_TRUE(fs::exists(dir_.path() / "crash-pending.json"));
}

TEST_F(TelemetryTest, HandleDroppedEndsTheRunLikeShutdown) {
  TelemetryChannel::Sender watcher;
  {
    TelemetryHandle handle = start_telemetry(dir_.path(), "0.7.0", true);
    telemetry_track(handle, "app_open");
    watcher = handle.sender;
  }
  EXPECT_FALSE(watcher.wait_receiver_gone(300ms));
  watcher = TelemetryChannel::Sender();
  ASSERT_TRUE(server_.wait_for(1));
  EXPECT_NE(server_.requests()[0].body.find("app_close"), std::string::npos);
}

}  // namespace
}  // namespace tovu::telemetry
