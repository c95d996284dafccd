#pragma once

#include <filesystem>
#include <optional>

namespace tovu::telemetry {

// Process-wide telemetry state, readable from any thread (the crash hook reads
// it on whichever thread aborts).

// Set once an opt-out is found; never cleared during the run.
bool analytics_opted_out();
void set_analytics_opted_out();

// Whether a crash report may be written; follows the telemetry enabled value.
bool crash_reports_enabled();
void set_crash_reports_enabled(bool enabled);

// The folder of the pending crash report: the first value set wins, later ones
// are ignored. Null until set.
const std::filesystem::path* crash_report_folder();
void set_crash_report_folder(std::filesystem::path folder);

// Telemetry is on when the `analytics` setting is not false and the user has
// not opted out; an opt-out cannot be overridden from the settings.
bool telemetry_enabled_value(std::optional<bool> analytics_setting);

}  // namespace tovu::telemetry
