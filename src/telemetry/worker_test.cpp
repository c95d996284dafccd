/*
 * These tests drive a TelemetryWorker on the test's own thread, with made-up times and a recording
 * server on the loopback. The fixture's worker() builds one on a temporary folder and runs
 * begin(); messages then go in through handle(), and apply_flush_rule() or finish() sends the
 * batch. The outcome is read from the server's requests, the batch in memory and the files left in
 * the folder. handle() uploads only on switching off and on Shutdown, so a test that wants the
 * size or age rule must call apply_flush_rule() itself. Workers in one test share the folder, so
 * one can pick up what another queued.
 */
#include "telemetry/worker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "telemetry/crash_report.h"
#include "telemetry/test_support.h"
#include "testing/fifo.h"
#include "testing/read_file.h"
#include "testing/temp_dir.h"

namespace tovu::telemetry {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;

// Lower-case hex digits of sufficient length, so load_install_id keeps it unchanged and request
// bodies can be compared with literal text.
constexpr const char* kId = "0123456789abcdef0123456789abcdef";

class WorkerTest : public ::testing::Test {
 protected:
  // Written before a worker exists, because begin() would otherwise make a random identifier.
  WorkerTest() { write("telemetry-id", kId); }

  std::unique_ptr<TelemetryWorker> worker(bool enabled, const std::string& base) {
    // The override ends when this function returns. That is long enough: begin() sends the crash
    // report and stores the endpoint for later batches while it still holds.
    ApiBaseOverride api(base);
    auto client = HttpClient::create(2s);
    EXPECT_TRUE(client);
    // `stopping` is left null, so no upload of these workers is given up early.
    auto w = std::make_unique<TelemetryWorker>(
        TelemetryStart{dir_.path(), "tovu", "0.7.0", enabled, "5e55", t0_},
        std::move(client).value());
    w->begin(t0_);
    return w;
  }
  // Replaces any file of that name. Binary mode keeps line ends and invalid bytes exactly as the
  // test spells them.
  void write(const char* name, const std::string& text) {
    std::ofstream(dir_.path() / name, std::ios::binary) << text;
  }
  bool exists(const char* name) const { return fs::exists(dir_.path() / name); }
  static Event event(std::string name, uint64_t t) { return Event{std::move(name), {}, "5e55", t}; }

  testing::TempDir dir_;
  testing::RecordingServer server_;
  // Serves as session start and as the time given to begin(), so event times and the first flush
  // interval both count from here.
  Clock::time_point t0_ = Clock::now();
};

TEST_F(WorkerTest, InstallIdentifierKeptOrReplaced) {
  struct Row {
    std::optional<std::string> file;
    std::optional<std::string> kept;
  };
  const std::string upper40 = "0123456789ABCDEF0123456789ABCDEF01234567";
  // The first two rows show that surrounding white space is trimmed and 16 digits are enough. The
  // next two fail by one digit too few (15) and by the letter g.
  const Row rows[] = {
      {upper40 + "\r\n", "0123456789abcdef0123456789abcdef01234567"},
      {" 0123456789abcdef ", "0123456789abcdef"},
      {"0123456789abcde", std::nullopt},
      {"0123456789abcdeg0123", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const Row& row : rows) {
    // Without this, the fixture's file or the previous row's would answer for the row that has no
    // file.
    fs::remove(dir_.path() / "telemetry-id");
    if (row.file) write("telemetry-id", *row.file);
    auto w = worker(false, server_.base());
    if (row.kept) {
      EXPECT_EQ(w->install_id(), *row.kept);
      // Only the copy in memory is trimmed and lower-cased; a valid file is not rewritten.
      EXPECT_EQ(read_file(dir_.path() / "telemetry-id"), *row.file);
    } else {
      EXPECT_EQ(w->install_id().size(), 32u);
      EXPECT_EQ(w->install_id().find_first_not_of("0123456789abcdef"), std::string::npos);
      EXPECT_EQ(read_file(dir_.path() / "telemetry-id"), w->install_id());
    }
  }
  // A configuration folder that does not exist yet is made.
  TelemetryWorker fresh(
      TelemetryStart{dir_.path() / "new" / "cfg", "tovu", "0.7.0", false, "s", t0_},
      std::move(HttpClient::create(2s)).value());
  fresh.begin(t0_);
  EXPECT_EQ(read_file(dir_.path() / "new" / "cfg" / "telemetry-id"), fresh.install_id());
}

TEST_F(WorkerTest, QueueOfEarlierRunsLoadedLineByLine) {
  write("telemetry-queue.jsonl",
        "{\"e\":\"a\",\"s\":\"old\",\"t\":1}\r\n"
        "\n"
        "{\"e\":\"b\",\"d\":2.5}\n"
        "{\"e\":\"broken\",\n"
        "{\"e\":\"bad \xff byte\"}\n"
        "{\"e\":\"c\",\"t\":3}");
  server_.set_status(503);
  auto w = worker(true, server_.base());
  // The blank, broken and non-UTF-8 lines are skipped without losing their neighbours, and the
  // last line counts though it has no line end.
  EXPECT_EQ(w->batch(), (std::vector<Event>{Event{"a", {}, "old", 1}, Event{"b", 2.5, {}, {}},
                                            Event{"c", {}, {}, 3}}));
  EXPECT_TRUE(server_.requests().empty());
  // The file stays until an upload that carries its events is accepted.
  w->apply_flush_rule(t0_ + 30s);
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_TRUE(exists("telemetry-queue.jsonl"));
  server_.set_status(200);
  // A failed try also resets the age, so after the one at 30 s the next is due at 60 s.
  w->apply_flush_rule(t0_ + 60s);
  ASSERT_EQ(server_.requests().size(), 2u);
  EXPECT_TRUE(w->batch().empty());
  EXPECT_FALSE(exists("telemetry-queue.jsonl"));
}

TEST_F(WorkerTest, DisabledStartDropsTheQueueAndLeavesTheCrashReport) {
  write("telemetry-queue.jsonl", "{\"e\":\"a\"}\n");
  write("crash-pending.json", crash_report_json({"m", "l", "t", "b"}));
  auto w = worker(false, server_.base());
  EXPECT_TRUE(w->batch().empty());
  EXPECT_FALSE(exists("telemetry-queue.jsonl"));
  EXPECT_TRUE(exists("crash-pending.json"));
  w->handle(event("ignored", 1), t0_);
  EXPECT_TRUE(w->batch().empty());
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(WorkerTest, PendingCrashReportUploadedOnce) {
  const std::string report = crash_report_json({"boom", "src/a.cpp:1:2", "worker", "0: f\n"});
  struct Row {
    const char* what;
    std::string file;
    int status;
    bool reachable;
    size_t requests;
    bool file_stays;
  };
  // An answer of 500 still removes the report; only a missing answer keeps it. Malformed reports
  // are removed without a request.
  const Row rows[] = {
      {"accepted", report, 200, true, 1, false},
      {"answered 500", report, 500, true, 1, false},
      {"no connection", report, 200, false, 0, true},
      {"damaged", report.substr(0, 20), 200, true, 0, false},
      // Not UTF-8, as an earlier version wrote for a file name of bytes.
      {"not UTF-8",
       "{\"message\":\"Vid\xe9o\",\"location\":\"l\",\"thread\":\"t\",\"backtrace\":\"b\"}", 200,
       true, 0, false},
  };
  for (const Row& row : rows) {
    // A server for each row, so that its request count starts at zero.
    testing::RecordingServer server(row.status);
    write("crash-pending.json", row.file);
    auto w = worker(true, row.reachable ? server.base() : closed_base());
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), row.requests) << row.what;
    EXPECT_EQ(exists("crash-pending.json"), row.file_stays) << row.what;
    if (row.requests == 0) continue;
    EXPECT_EQ(requests[0].path, "/api/crash");
    EXPECT_EQ(requests[0].content_type, "application/json");
    EXPECT_EQ(requests[0].body, std::string(R"({"app":"tovu","backtrace":"0: f\n","installId":")") +
                                    kId +
                                    R"(","location":"src/a.cpp:1:2","message":"boom","os":"linux",)"
                                    R"("thread":"worker","version":"0.7.0"})");
  }
}

// Telemetry files that are not regular files read as absent, at once: the
// identifier is made anew, the queue starts empty, the report is dropped.
TEST_F(WorkerTest, FifosUnderTheFileNamesAreNotRead) {
  // The fixture's regular file has to go before a FIFO can take its name.
  fs::remove(dir_.path() / "telemetry-id");
  testing::FreeingFifo id(dir_.path() / "telemetry-id");
  testing::FreeingFifo queue(dir_.path() / "telemetry-queue.jsonl");
  testing::FreeingFifo report(dir_.path() / "crash-pending.json");
  ASSERT_TRUE(id.made() && queue.made() && report.made());
  // Opening a FIFO for reading normally waits for a writer, so a plain read of any of the three
  // would hang begin().
  auto w = worker(true, server_.base());
  EXPECT_EQ(w->install_id().size(), 32u);
  EXPECT_TRUE(w->batch().empty());
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_FALSE(id.reader_was_stuck());
  EXPECT_FALSE(queue.reader_was_stuck());
  EXPECT_FALSE(report.reader_was_stuck());
}

TEST_F(WorkerTest, FlushRuleBySizeAndAge) {
  auto w = worker(true, server_.base());
  // Nineteen events stay one below kFlushBatchSize, so only age can send them.
  for (uint64_t i = 0; i < 19; ++i) {
    w->handle(event("e" + std::to_string(i), i), t0_ + 1s);
    w->apply_flush_rule(t0_ + 1s);
  }
  w->apply_flush_rule(t0_ + 29s);
  EXPECT_TRUE(server_.requests().empty());
  // Exactly 30 s is enough, as the rule compares with >=.
  w->apply_flush_rule(t0_ + 30s);
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_TRUE(w->batch().empty());

  // The next age is counted from that flush; the twentieth event goes at once.
  w->handle(event("a", 1), t0_ + 31s);
  // 59 s is only 29 s after the flush at 30 s.
  w->apply_flush_rule(t0_ + 59s);
  EXPECT_EQ(server_.requests().size(), 1u);
  // With "a" waiting, the nineteenth "b" makes twenty and is sent just 10 s after the last flush.
  for (uint64_t i = 0; i < 19; ++i) {
    w->handle(event("b", i), t0_ + 40s);
    w->apply_flush_rule(t0_ + 40s);
  }
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].path, "/api/telemetry");
  EXPECT_EQ(requests[1].content_type, "application/json");
  const std::string start = R"({"app":"tovu","events":[{"e":"a","s":"5e55","t":1},{"e":"b",)";
  EXPECT_EQ(requests[1].body.substr(0, start.size()), start);
  EXPECT_NE(requests[1].body.find(std::string(R"(],"installId":")") + kId +
                                  R"(","os":"linux","version":"0.7.0"})"),
            std::string::npos);
}

TEST_F(WorkerTest, FailedUploadKeepsTheNewest500) {
  server_.set_status(503);
  auto w = worker(true, server_.base());
  // Nothing is cut while messages are only handled: the batch reaches 650, and the failed flush
  // then drops the oldest 150, t 0 to 149.
  for (uint64_t i = 0; i < 650; ++i) w->handle(event("e", i), t0_);
  w->apply_flush_rule(t0_);
  ASSERT_EQ(w->batch().size(), 500u);
  EXPECT_EQ(w->batch().front().t, 150u);
  EXPECT_EQ(w->batch().back().t, 649u);
  // Still 20 or more: every further message tries again.
  w->handle(event("e", 650), t0_);
  w->apply_flush_rule(t0_);
  EXPECT_EQ(server_.requests().size(), 2u);
  // Any status from 200 to 299 counts as accepted.
  server_.set_status(204);
  w->apply_flush_rule(t0_);
  EXPECT_TRUE(w->batch().empty());
}

TEST_F(WorkerTest, SwitchingOffAndOn) {
  server_.set_status(500);
  auto w = worker(true, server_.base());
  w->handle(event("a", 1), t0_);
  // Written after begin(), which would have loaded the queue and removed the malformed report.
  write("telemetry-queue.jsonl", "{\"e\":\"x\"}\n");
  write("crash-pending.json", "{}");
  // Already on, so nothing is recorded and the batch keeps its one event.
  w->handle(SetEnabled{true}, t0_ + 2ms);
  EXPECT_EQ(w->batch().size(), 1u);

  // The last upload fails here, yet the batch and both files are dropped all the same.
  w->handle(SetEnabled{false}, t0_ + 3ms);
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].body.find(
                R"({"e":"a","s":"5e55","t":1},{"e":"analytics_off","s":"5e55","t":3}])"),
            std::string::npos);
  EXPECT_FALSE(w->enabled());
  EXPECT_TRUE(w->batch().empty());
  EXPECT_FALSE(exists("telemetry-queue.jsonl"));
  EXPECT_FALSE(exists("crash-pending.json"));

  write("crash-pending.json", "{}");
  // Switching off twice records nothing but still clears the files.
  w->handle(SetEnabled{false}, t0_ + 4ms);
  EXPECT_FALSE(exists("crash-pending.json"));

  w->handle(SetEnabled{true}, t0_ + 5ms);
  EXPECT_EQ(w->batch(), (std::vector<Event>{event("analytics_on", 5)}));
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(WorkerTest, ShutdownQueuesWhatTheLastUploadCouldNotSend) {
  auto offline = worker(true, closed_base());
  offline->handle(event("a", 1), t0_);
  // 1500 µs gives app_close the number 1.5, while its time is cut to whole milliseconds, 1.
  EXPECT_FALSE(offline->handle(Shutdown{}, t0_ + 1500us));
  EXPECT_EQ(read_file(dir_.path() / "telemetry-queue.jsonl"),
            "{\"e\":\"a\",\"s\":\"5e55\",\"t\":1}\n"
            "{\"e\":\"app_close\",\"d\":1.5,\"s\":\"5e55\",\"t\":1}\n");

  // The next run sends them; once accepted, no queue file stays.
  auto online = worker(true, server_.base());
  online->handle(event("b", 2), t0_);
  online->finish(t0_ + 2ms);
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  // Loaded events come before new ones and keep their own times. Uploads put "d" before "e",
  // unlike the queue file.
  EXPECT_NE(requests[0].body.find(R"("events":[{"e":"a","s":"5e55","t":1},{"d":1.5,"e":"app_close")"
                                  R"(,"s":"5e55","t":1},{"e":"b","s":"5e55","t":2},{"d":2.0,)"
                                  R"("e":"app_close","s":"5e55","t":2}])"),
            std::string::npos);
  EXPECT_FALSE(exists("telemetry-queue.jsonl"));

  auto disabled = worker(false, server_.base());
  // A disabled worker's finish() returns at once: no app_close, file or upload.
  disabled->finish(t0_ + 3ms);
  EXPECT_FALSE(exists("telemetry-queue.jsonl"));
  EXPECT_EQ(server_.requests().size(), 1u);

  // What a failed final upload leaves is cut to the newest 500 first.
  auto refused = worker(true, closed_base());
  for (uint64_t i = 0; i < 600; ++i) refused->handle(event("e", i), t0_);
  refused->finish(t0_ + 4ms);
  std::string queue = read_file(dir_.path() / "telemetry-queue.jsonl");
  EXPECT_EQ(std::count(queue.begin(), queue.end(), '\n'), 500);
  // 600 events and app_close make 601. The newest 500 are t 101 to 599 and app_close, so the first
  // line has t 101.
  EXPECT_EQ(queue.substr(0, queue.find('\n')), R"({"e":"e","s":"5e55","t":101})");
}

}  // namespace
}  // namespace tovu::telemetry
