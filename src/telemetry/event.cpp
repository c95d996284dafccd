/*
 * Writes usage events as JSON, reads them back from queue lines and works out their time stamps. A
 * single writer, append_event, serves both the queue line and the upload form, which differ only
 * in where the name goes. parse_event_line takes keys from a JsonReader one by one and passes each
 * known value through read_once, so a bad value or a repeated known key drops the whole line.
 */
#include "telemetry/event.h"

#include <cmath>

#include "common/json_number_text.h"
#include "common/json_reader.h"
#include "common/json_writer.h"

namespace tovu::telemetry {
namespace {

// A field read at most once: a key given twice makes the line invalid.
template <typename T>
bool read_once(std::optional<T>& field, bool& seen, Result<std::optional<T>, JsonError> value) {
  if (seen || !value) return false;
  // Kept apart from the field, because a null leaves the field empty: in {"d":null,"d":1} the
  // second key must still count as a repeat.
  seen = true;
  field = std::move(value).value();
  return true;
}

Result<std::optional<double>, JsonError> read_optional_number(JsonReader& reader) {
  TOVU_ASSIGN(bool null, reader.read_null());
  if (null) return std::optional<double>();
  TOVU_ASSIGN(double d, reader.read_f64());
  return std::optional<double>(d);
}

Result<std::optional<std::string>, JsonError> read_optional_text(JsonReader& reader) {
  TOVU_ASSIGN(bool null, reader.read_null());
  if (null) return std::optional<std::string>();
  TOVU_ASSIGN(std::string s, reader.read_string());
  return std::optional<std::string>(std::move(s));
}

Result<std::optional<uint64_t>, JsonError> read_optional_u64(JsonReader& reader) {
  TOVU_ASSIGN(bool null, reader.read_null());
  if (null) return std::optional<uint64_t>();
  TOVU_ASSIGN(JsonNumber n, reader.read_number("u64"));
  // A number held as anything but uint64_t is refused rather than converted, so 1.5 is not cut to
  // 1.
  const auto* u = std::get_if<uint64_t>(&n.value);
  if (u == nullptr) return reader.error("invalid type, expected u64");
  return std::optional<uint64_t>(*u);
}

// The queue file puts the name first; the upload sorts the keys, so `d` leads.
// Written straight into `out`: a batch of events is never copied into a tree.
void append_event(std::string& out, const Event& event, bool name_first) {
  // The first key opens the object and later ones add a comma. The name is written in either form,
  // so the closing brace has its opening one even when d, s and t are absent.
  bool first = true;
  auto key = [&](const char* name) {
    out += first ? "{\"" : ",\"";
    out += name;
    out += "\":";
    first = false;
  };
  if (name_first) {
    key("e");
    append_json_string(out, event.e);
  }
  if (event.d) {
    key("d");
    // JSON has no form for infinity or NaN; the null reads back as an absent number.
    out += std::isfinite(*event.d) ? format_json_f64(*event.d) : "null";
  }
  if (!name_first) {
    key("e");
    append_json_string(out, event.e);
  }
  if (event.s) {
    key("s");
    append_json_string(out, *event.s);
  }
  if (event.t) {
    key("t");
    out += std::to_string(*event.t);
  }
  out += '}';
}

}  // namespace

uint64_t whole_millis_since(Clock::time_point start, Clock::time_point now) {
  // Without this a negative span would wrap to a huge unsigned value.
  if (now <= start) return 0;
  auto span = now - start;
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(span);
  // Only the part below one second is left here. A span of 1.999999 s gives 1 s and 999999000 ns,
  // so 1000 + 999 = 1999; the fraction is dropped, not rounded.
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(span - seconds);
  return static_cast<uint64_t>(seconds.count()) * 1000 +
         static_cast<uint64_t>(nanos.count()) / 1000000;
}

double millis_since(Clock::time_point start, Clock::time_point now) {
  if (now <= start) return 0.0;
  return std::chrono::duration<double>(now - start).count() * 1000.0;
}

Event session_event(std::string name, std::optional<double> d, const std::string& session_id,
                    Clock::time_point start, Clock::time_point now) {
  return Event{std::move(name), d, session_id, whole_millis_since(start, now)};
}

std::string event_line(const Event& event) {
  // The result carries no line break at its end.
  std::string line;
  append_event(line, event, true);
  return line;
}

void append_upload_event(std::string& out, const Event& event) { append_event(out, event, false); }

std::optional<Event> parse_event_line(std::string_view line) {
  JsonReader reader(line);
  if (!reader.begin_object()) return std::nullopt;
  std::optional<std::string> e;
  Event event;
  bool seen_e = false, seen_d = false, seen_s = false, seen_t = false;
  while (true) {
    auto key = reader.next_key();
    if (!key) return std::nullopt;
    if (!*key) break;
    bool ok = true;
    if (**key == "e") {
      // read_once lets a null through, so the extra check is what refuses a null name.
      ok = read_once(e, seen_e, read_optional_text(reader)) && e.has_value();
    } else if (**key == "d") {
      ok = read_once(event.d, seen_d, read_optional_number(reader));
    } else if (**key == "s") {
      ok = read_once(event.s, seen_s, read_optional_text(reader));
    } else if (**key == "t") {
      ok = read_once(event.t, seen_t, read_optional_u64(reader));
    } else {
      ok = static_cast<bool>(reader.skip_value());
    }
    if (!ok) return std::nullopt;
  }
  // finish() refuses anything after the object, such as the x in {"e":"a"} x.
  if (!e || !reader.end_object() || !reader.finish()) return std::nullopt;
  event.e = std::move(*e);
  return event;
}

}  // namespace tovu::telemetry
