#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_value.h"
#include "desktop/worker/event_sink.h"

namespace tovu::desktop::worker {

inline constexpr std::string_view kEngineIdle = "idle";
inline constexpr std::string_view kEngineWorking = "working";
inline constexpr std::string_view kEngineStatusEvent = "engine:status";

// What the back-end is doing: "idle" or "working".
struct EngineStatus {
  std::string state = std::string(kEngineIdle);
  std::optional<std::string> message;
  bool operator==(const EngineStatus&) const = default;
};

// {"state": ..., "message": ... or null}.
JsonValue serialize_engine_status(const EngineStatus& status);

// The engine status the job worker and the commands share.
class SharedEngineStatus {
 public:
  EngineStatus get() const;
  void set(EngineStatus status);

 private:
  mutable std::mutex mutex_;
  EngineStatus status_;
};

// Replaces the status, then sends "engine:status" with it.
void set_engine_status(EventSink& events, SharedEngineStatus& shared, std::string_view state,
                       std::optional<std::string> message = std::nullopt);

}  // namespace tovu::desktop::worker
