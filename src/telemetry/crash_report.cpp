/*
 * Turns a crash report into one JSON object and back, and trims text to a byte limit. Parsing is
 * strict about the four known keys, so a damaged file gives none rather than a half-filled report.
 */
#include "telemetry/crash_report.h"

#include <array>

#include "common/json_reader.h"
#include "common/json_value.h"
#include "common/json_writer.h"

namespace tovu::telemetry {

std::string crash_report_json(const CrashReport& report) {
  return json_compact(JsonValue::Object{{"message", report.message},
                                        {"location", report.location},
                                        {"thread", report.thread},
                                        {"backtrace", report.backtrace}});
}

std::optional<CrashReport> parse_crash_report(std::string_view text) {
  static constexpr std::array<std::string_view, 4> kKeys = {"message", "location", "thread",
                                                            "backtrace"};
  // Slot i belongs to kKeys[i]; the return at the end relies on that order matching the members of
  // CrashReport.
  std::array<std::optional<std::string>, 4> fields;
  JsonReader reader(text);
  if (!reader.begin_object()) return std::nullopt;
  while (true) {
    auto key = reader.next_key();
    if (!key) return std::nullopt;
    if (!*key) break;
    size_t i = 0;
    while (i < kKeys.size() && kKeys[i] != **key) ++i;
    if (i == kKeys.size()) {
      if (!reader.skip_value()) return std::nullopt;
      continue;
    }
    auto value = reader.read_string();
    // A filled slot means the key came twice, which rejects the whole text.
    if (fields[i] || !value) return std::nullopt;
    fields[i] = std::move(value).value();
  }
  if (!reader.end_object() || !reader.finish()) return std::nullopt;
  for (const auto& field : fields) {
    if (!field) return std::nullopt;
  }
  return CrashReport{*fields[0], *fields[1], *fields[2], *fields[3]};
}

std::string cut_at_char_boundary(std::string text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // text[end] is the first byte dropped. While it is a continuation byte (10xxxxxx) the cut moves
  // back: with a two-byte character at 1999 and 2000, a limit of 2000 ends at 1999.
  size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
  text.resize(end);
  return text;
}

}  // namespace tovu::telemetry
