#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json_value.h"

namespace tovu::desktop::worker {

// Where back-end events go: every window of the application, or a recorder in
// tests. Called from any thread.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void deliver(std::string_view event, const std::string& payload) = 0;
};

// Sends one event with its payload as compact JSON. Names may hold only ASCII
// letters, digits, "-", "/", ":" and "_"; any other name is refused.
Status<> emit_event(EventSink& sink, std::string_view event, const JsonValue& payload);

// The same for a payload already written as compact JSON.
Status<> emit_event_payload(EventSink& sink, std::string_view event, std::string payload);

}  // namespace tovu::desktop::worker
