#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovu::telemetry {

using Clock = std::chrono::steady_clock;

// One usage event, as recorded, queued on disk and uploaded.
struct Event {
  std::string e;                 // the event's name
  std::optional<double> d;       // a number belonging to the event
  std::optional<std::string> s;  // the session that recorded it
  std::optional<uint64_t> t;     // milliseconds since that session's telemetry start

  bool operator==(const Event&) const = default;
};

// Whole milliseconds from `start` to `now`; 0 when `now` is earlier.
uint64_t whole_millis_since(Clock::time_point start, Clock::time_point now);
// The same span with its fraction.
double millis_since(Clock::time_point start, Clock::time_point now);

// An event named `name` with the session's identifier and time stamp.
Event session_event(std::string name, std::optional<double> d, const std::string& session_id,
                    Clock::time_point start, Clock::time_point now);

// The queue file's form: compact JSON with the keys e, d, s, t in that order,
// absent ones left out; a number that is not finite is written as null.
std::string event_line(const Event& event);

// Appends the upload's form: keys in ascending order (d, e, s, t).
void append_upload_event(std::string& out, const Event& event);

// Reads one queue line: a JSON object with any key order; `e` required; a
// missing or null d, s or t is absent; other keys are ignored. None when the
// line is not such an object.
std::optional<Event> parse_event_line(std::string_view line);

}  // namespace tovu::telemetry
