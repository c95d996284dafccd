/*
 * Checks an event's name and passes it with its JSON text to the sink; emit_event only writes the
 * JSON and leaves the rest to emit_event_payload.
 */
#include "desktop/worker/event_sink.h"

#include <algorithm>

#include "common/json_writer.h"

namespace tovu::desktop::worker {
namespace {

bool is_event_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '/' || c == ':' || c == '_';
}

}  // namespace

Status<> emit_event(EventSink& sink, std::string_view event, const JsonValue& payload) {
  return emit_event_payload(sink, event, json_compact(payload));
}

Status<> emit_event_payload(EventSink& sink, std::string_view event, std::string payload) {
  // The check precedes delivery, so a refused name such as "engine status" never reaches the sink.
  // An empty name passes, as all_of holds for an empty range.
  if (!std::all_of(event.begin(), event.end(), is_event_name_char)) {
    return error_from_format("event name may hold only letters, digits, '-', '/', ':' and '_': {}",
                             event);
  }
  sink.deliver(event, payload);
  return {};
}

}  // namespace tovu::desktop::worker
