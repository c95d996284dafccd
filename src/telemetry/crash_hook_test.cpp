/*
 * Aborts a separate child process and checks the report it leaves on disk, since a real abort
 * would end the test run itself. Tests hand the child a temporary folder through crash_child and
 * read crash-pending.json back from it. Two of them go on to start a TelemetryWorker against a
 * RecordingServer, to show that the report is uploaded and then deleted.
 */
#include "telemetry/crash_hook.h"

#include <gtest/gtest.h>

#include "common/text.h"
#include "platform/process.h"
#include "telemetry/crash_report.h"
#include "telemetry/test_support.h"
#include "telemetry/worker.h"
#include "testing/read_file.h"
#include "testing/temp_dir.h"

namespace tovu::telemetry {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the crash child; it must die of the abort.
std::string crash_child(const fs::path& folder, bool enabled, const std::string& mode,
                        const std::string& message) {
  auto run = platform::run_process(TOVU_CRASH_CHILD,
                                   {folder.string(), enabled ? "1" : "0", mode, message});
  // ASSERT_TRUE needs a function that returns void, so a plain check is followed by an early
  // return before `run` is dereferenced.
  EXPECT_TRUE(run);
  if (!run) return "";
  // 134 is the conventional code for death by signal 6, SIGABRT; a child that exits normally fails
  // here.
  EXPECT_EQ(run->exit_code, 128 + 6) << run->standard_error;
  // The hook in place before ours still ran.
  EXPECT_NE(run->standard_error.find("thread 'worker' panicked at "), std::string::npos)
      << run->standard_error;
  return run->standard_error;
}

TEST(CrashHook, AbortInASecondThreadLeavesARedactedReportForTheNextRun) {
  testing::TempDir dir;
  // Neither level is created here, so this also covers the create_directories call in
  // write_crash_report.
  fs::path folder = dir.path() / "config" / "com.quillmere.tovu";
  crash_child(folder, true, "panic",
              R"(cannot open /home/ann/v/clip.mp4, C:\Users\ann\a.txt, C:/Users/ann/b, )"
              R"(D:\ann\c and /mnt/ann/d)");
  auto report = parse_crash_report(testing::read_file(folder / "crash-pending.json"));
  ASSERT_TRUE(report);
  // Home folders shrink to ~ as a whole, while D:\ann and /mnt/ann keep their root and lose only
  // the name.
  EXPECT_EQ(report->message, R"(cannot open ~/v/clip.mp4, ~\a.txt, ~/b, D:\~\c and /mnt/~/d)");
  EXPECT_NE(report->location.find("crash_child.cpp:"), std::string::npos) << report->location;
  EXPECT_EQ(report->thread, "worker");
  // The trace is redacted as well: a ~ component appears in its paths and no /telemetry/ folder
  // remains, while function names survive.
  EXPECT_NE(report->backtrace.find("write_crash_report"), std::string::npos) << report->backtrace;
  EXPECT_NE(report->backtrace.find("/~/"), std::string::npos) << report->backtrace;
  EXPECT_EQ(report->backtrace.find("/telemetry/"), std::string::npos) << report->backtrace;

  // A second abort leaves the pending report as it is.
  std::string first = testing::read_file(folder / "crash-pending.json");
  // Another mode and another message, so a replaced file could not compare equal.
  crash_child(folder, true, "throw", "another");
  EXPECT_EQ(testing::read_file(folder / "crash-pending.json"), first);

  // The next run with telemetry on sends it once and deletes it.
  testing::RecordingServer server;
  ApiBaseOverride api(server.base());
  // Each worker is gone before the next starts. The second must find no file, or the server would
  // count two requests.
  for (int run = 0; run < 2; ++run) {
    TelemetryWorker worker(TelemetryStart{folder, "tovu", "0.7.0", true, "5e55", Clock::now()},
                           std::move(HttpClient::create(2s)).value());
    worker.begin(Clock::now());
  }
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/api/crash");
  EXPECT_NE(requests[0].body.find(R"("message":"cannot open ~/v/clip.mp4)"), std::string::npos);
  EXPECT_FALSE(fs::exists(folder / "crash-pending.json"));
}

// File names are bytes: a message that is not UTF-8 still gives a report the
// next run can read and send, so that later crashes can be reported too.
TEST(CrashHook, AMessageThatIsNotUtf8StillReachesTheServer) {
  testing::TempDir dir;
  // 0xE9 opens a three-byte UTF-8 sequence, but the "o" after it cannot continue one, so that
  // single byte becomes U+FFFD.
  crash_child(dir.path(), true, "panic", "cannot open /home/ann/Vid\xe9o/clip.mp4");
  std::string file = testing::read_file(dir.path() / "crash-pending.json");
  EXPECT_TRUE(is_valid_utf8(file));
  auto report = parse_crash_report(file);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->message, "cannot open ~/Vid\uFFFDo/clip.mp4");

  testing::RecordingServer server;
  ApiBaseOverride api(server.base());
  TelemetryWorker worker(TelemetryStart{dir.path(), "tovu", "0.7.0", true, "5e55", Clock::now()},
                         std::move(HttpClient::create(2s)).value());
  worker.begin(Clock::now());
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_NE(server.requests()[0].body.find("Vid\uFFFDo"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir.path() / "crash-pending.json"));
}

TEST(CrashHook, UncaughtExceptionReportsItsText) {
  testing::TempDir dir;
  crash_child(dir.path(), true, "throw", "index 9 out of range in /home/ann/list");
  auto report = parse_crash_report(testing::read_file(dir.path() / "crash-pending.json"));
  ASSERT_TRUE(report);
  EXPECT_EQ(report->message, "index 9 out of range in ~/list");
  EXPECT_EQ(report->thread, "worker");
}

TEST(CrashHook, NothingWrittenWhileDisabled) {
  testing::TempDir dir;
  crash_child(dir.path(), false, "panic", "boom");
  // Empty, rather than just without a report, so a leftover temporary file would fail the test
  // too.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
}  // namespace tovu::telemetry
