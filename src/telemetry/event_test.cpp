/*
 * Pins the exact text of both event forms, the rules for reading queue lines back and the
 * arithmetic of time stamps. Time points are made up rather than taken from the clock, so no test
 * has to wait.
 */
#include "telemetry/event.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tovu::telemetry {
namespace {

using namespace std::chrono_literals;

TEST(Event, QueueLineAndUploadForms) {
  Event full{"tovu_run", 12.5, "00112233aabbccdd", 1234};
  EXPECT_EQ(event_line(full), R"({"e":"tovu_run","d":12.5,"s":"00112233aabbccdd","t":1234})");
  // The bracket shows that the event is appended and the text already there is kept.
  std::string upload = "[";
  append_upload_event(upload, full);
  EXPECT_EQ(upload, R"([{"d":12.5,"e":"tovu_run","s":"00112233aabbccdd","t":1234})");
  EXPECT_EQ(event_line(Event{"app_open", std::nullopt, std::nullopt, std::nullopt}),
            R"({"e":"app_open"})");
  // A time stamp of 0 is present and must be written, unlike an absent one.
  EXPECT_EQ(event_line(Event{"x", std::numeric_limits<double>::infinity(), std::nullopt, 0}),
            R"({"e":"x","d":null,"t":0})");
}

TEST(Event, LinesReadBack) {
  struct Row {
    const char* line;
    std::optional<Event> event;
  };
  // The first three rows are accepted. The others fail on a missing or null name, a repeated key,
  // a t that is negative or fractional, a d given as text, text after the object, an unclosed
  // object, an array and an empty line.
  const Row rows[] = {
      {R"({"e":"a","d":1.5,"s":"s1","t":7})", Event{"a", 1.5, "s1", 7}},
      {R"( {"t":7,"x":[1,{}],"s":null,"e":"a","d":3} )", Event{"a", 3.0, std::nullopt, 7}},
      {R"({"e":"a","d":null,"t":null})", Event{"a", std::nullopt, std::nullopt, std::nullopt}},
      {R"({"d":1})", std::nullopt},
      {R"({"e":null})", std::nullopt},
      {R"({"e":"a","e":"b"})", std::nullopt},
      {R"({"e":"a","t":-1})", std::nullopt},
      {R"({"e":"a","t":1.5})", std::nullopt},
      {R"({"e":"a","d":"1"})", std::nullopt},
      {R"({"e":"a"} x)", std::nullopt},
      {R"({"e":"a")", std::nullopt},
      {R"(["a"])", std::nullopt},
      {"", std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(parse_event_line(row.line), row.event) << row.line;
}

TEST(Event, TimeStampsAreMillisecondsSinceTheStart) {
  Clock::time_point start{};
  // One microsecond short of 2000 ms, so rounding instead of cutting would give 2000.
  EXPECT_EQ(whole_millis_since(start, start + 1999999us), 1999u);
  EXPECT_EQ(whole_millis_since(start + 1s, start), 0u);
  EXPECT_DOUBLE_EQ(millis_since(start, start + 1500us), 1.5);
  EXPECT_EQ(millis_since(start + 1s, start), 0.0);
  EXPECT_EQ(session_event("app_open", std::nullopt, "sid", start, start + 42ms),
            (Event{"app_open", std::nullopt, "sid", 42}));
}

}  // namespace
}  // namespace tovu::telemetry
