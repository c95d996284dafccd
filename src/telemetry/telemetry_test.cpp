#include "telemetry/telemetry.h"

#include <gtest/gtest.h>

#include <fstream>

#include "common/json_value.h"
#include "telemetry/crash_report.h"
#include "telemetry/opt_out.h"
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
