#pragma once

#include <filesystem>
#include <optional>

#include "common/error.h"
#include "platform/registry.h"

namespace tovu::telemetry {

// The marker file whose presence opts out of telemetry.
inline constexpr std::string_view kOptOutMarkerFile = "no_analytics.txt";

// The type and data of the value "DisableAnalytics" under `key`, whatever
// their length, or the failure to read it.
Result<platform::RegistryValue> read_disable_analytics(const platform::RegistryKey& key);

// Whether the user or an administrator opted out, first match wins: the
// marker file next to the program (skipped when `program_dir` is none), the
// marker file in the configuration folder, then "DisableAnalytics" under
// "Software\Quillmere" of the current user and then of the machine.
bool find_analytics_opt_out(const std::optional<std::filesystem::path>& program_dir,
                            const std::filesystem::path& config_dir,
                            const platform::Registry& registry);

// Runs the search once at start-up and sets the process-wide opt-out flag
// when it finds one.
bool decide_analytics_opt_out(const std::optional<std::filesystem::path>& program_dir,
                              const std::filesystem::path& config_dir,
                              const platform::Registry& registry);

}  // namespace tovu::telemetry
