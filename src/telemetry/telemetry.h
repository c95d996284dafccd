#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "telemetry/event.h"
#include "telemetry/worker.h"

namespace tovu::telemetry {

// The way into the telemetry thread. Sending never blocks and never fails for
// the caller: once the thread has ended, messages are dropped.
struct TelemetryHandle {
  TelemetryChannel::Sender sender;
  Clock::time_point start;
  std::shared_ptr<const std::string> session_id;
  // Set by telemetry_shutdown; the thread then gives up an upload in flight.
  std::shared_ptr<std::atomic<bool>> stopping = nullptr;
};

// Starts the thread "telemetry" (also when `enabled` is false, so a later
// switch can turn it on) and returns the handle. When the thread cannot be
// started the handle is returned all the same and drops every message.
TelemetryHandle start_telemetry(const std::filesystem::path& config_dir, std::string version,
                                bool enabled);

// An event of this session named `name`, stamped now; not sent.
Event telemetry_event(const TelemetryHandle& handle, std::string name,
                      std::optional<double> d = std::nullopt);

// Records an event without a number.
void telemetry_track(const TelemetryHandle& handle, std::string name);

// Tells the thread the application is exiting, then waits until the thread
// has finished or 400 ms have passed, whichever comes first. An upload in
// flight is given up, so that the events are in the queue file in time.
void telemetry_shutdown(const TelemetryHandle& handle);

}  // namespace tovu::telemetry
