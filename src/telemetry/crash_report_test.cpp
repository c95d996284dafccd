/*
 * Checks the report's JSON form, the cut at a byte limit and the building of a report from panic
 * data, all without a real abort.
 */
#include "telemetry/crash_report.h"

#include <gtest/gtest.h>

#include "telemetry/crash_hook.h"

namespace tovu::telemetry {
namespace {

TEST(CrashReport, CompactJsonReadsBack) {
  CrashReport report{"boom \"x\"", "src/a.cpp:3:9", "worker", "0: f\n1: g\n"};
  std::string json = crash_report_json(report);
  EXPECT_EQ(json, R"({"message":"boom \"x\"","location":"src/a.cpp:3:9","thread":"worker",)"
                  R"("backtrace":"0: f\n1: g\n"})");
  EXPECT_EQ(parse_crash_report(json), report);
  // Keys in another order and an unknown one with a number as its value must not disturb the
  // result.
  EXPECT_EQ(parse_crash_report(
                R"({"thread":"t","backtrace":"b","extra":1,"location":"l","message":"m"})"),
            (CrashReport{"m", "l", "t", "b"}));
  // In turn: a missing key, a null value, a repeated key, a missing closing brace and empty text.
  for (const char* broken :
       {R"({"message":"m","location":"l","thread":"t"})",
        R"({"message":"m","location":"l","thread":"t","backtrace":null})",
        R"({"message":"m","message":"m","location":"l","thread":"t","backtrace":"b"})",
        R"({"message":"m","location":"l","thread":"t","backtrace":"b")", ""}) {
    EXPECT_FALSE(parse_crash_report(broken)) << broken;
  }
}

TEST(CrashReport, CutsNeverSplitACharacter) {
  EXPECT_EQ(cut_at_char_boundary(std::string(3000, 'a'), 2000), std::string(2000, 'a'));
  // "é" takes bytes 1999 and 2000: the cut falls before it.
  std::string spanning = std::string(1999, 'a') + "é" + "tail";
  EXPECT_EQ(cut_at_char_boundary(spanning, 2000), std::string(1999, 'a'));
  EXPECT_EQ(cut_at_char_boundary("short", 2000), "short");
}

TEST(CrashReport, BuiltFromTheAbort) {
  // Both texts exceed their limits of 2000 and 8000 bytes, and a run of one letter holds no path
  // to redact, so only the cut shows.
  platform::PanicInfo info{std::string(3000, 'm'), "src/x.cpp", 12, 5};
  CrashReport report = build_crash_report(info, "telemetry", std::string(9000, 'b'));
  EXPECT_EQ(report.message, std::string(2000, 'm'));
  EXPECT_EQ(report.location, "src/x.cpp:12:5");
  EXPECT_EQ(report.thread, "telemetry");
  EXPECT_EQ(report.backtrace, std::string(8000, 'b'));
  // An absent message, unlike an empty one, selects the fixed text.
  info.message.reset();
  EXPECT_EQ(build_crash_report(info, "main", "").message, "non-string panic payload");
}

}  // namespace
}  // namespace tovu::telemetry
