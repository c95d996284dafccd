/*
 * Keeps the current engine status behind a mutex and announces changes to it as events.
 */
#include "desktop/worker/engine_status.h"

namespace tovu::desktop::worker {

JsonValue serialize_engine_status(const EngineStatus& status) {
  return JsonValue::Object{
      {"state", status.state},
      {"message", status.message ? JsonValue(*status.message) : JsonValue(nullptr)}};
}

EngineStatus SharedEngineStatus::get() const {
  // Returns a copy made under the lock, so state and message belong together.
  std::lock_guard lock(mutex_);
  return status_;
}

void SharedEngineStatus::set(EngineStatus status) {
  std::lock_guard lock(mutex_);
  status_ = std::move(status);
}

void set_engine_status(EventSink& events, SharedEngineStatus& shared, std::string_view state,
                       std::optional<std::string> message) {
  EngineStatus status{std::string(state), std::move(message)};
  // Stored before it is sent, so a listener that reads the status on this event doesn't find the
  // older one.
  shared.set(status);
  (void)emit_event(events, kEngineStatusEvent, serialize_engine_status(status));
}

}  // namespace tovu::desktop::worker
