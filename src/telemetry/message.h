#pragma once

#include <variant>

#include "telemetry/event.h"

namespace tovu::telemetry {

// Telemetry was switched on or off by the settings.
struct SetEnabled {
  bool enabled = false;
};

// The application is exiting.
struct Shutdown {};

// What travels from the application to the telemetry thread.
using TelemetryMessage = std::variant<Event, SetEnabled, Shutdown>;

}  // namespace tovu::telemetry
