#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tovu::telemetry {

// The pending crash report's file in the configuration folder.
inline constexpr std::string_view kCrashReportFile = "crash-pending.json";

inline constexpr size_t kCrashMessageMaxBytes = 2000;
inline constexpr size_t kCrashBacktraceMaxBytes = 8000;

struct CrashReport {
  std::string message;
  std::string location;  // file ":" line ":" column
  std::string thread;
  std::string backtrace;

  bool operator==(const CrashReport&) const = default;
};

// Compact JSON with the keys message, location, thread, backtrace.
std::string crash_report_json(const CrashReport& report);

// Reads the file's text: an object with all four keys as texts (any order,
// other keys ignored). None for anything else.
std::optional<CrashReport> parse_crash_report(std::string_view text);

// `text` cut to at most `max_bytes`, never inside a UTF-8 character.
std::string cut_at_char_boundary(std::string text, size_t max_bytes);

}  // namespace tovu::telemetry
