#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tovu {

// Where a JSON failure was found: 1-based line; column counts the bytes since the
// last line feed (0 right after a line feed).
struct JsonPosition {
  size_t line = 0;
  size_t column = 0;
  bool operator==(const JsonPosition&) const = default;
};

// A failure of reading or writing JSON.
struct JsonError {
  std::string message;
  std::optional<JsonPosition> position;

  // The message, then " at line L column C" when the failure has a position.
  std::string text() const;
};

Error wrap_json_error(const JsonError& error);

// Messages of the typed readers built on JsonReader. `found` is a description
// such as `integer \`5\`` or "sequence"; `expected` what the reader wanted.
std::string json_invalid_type(std::string_view found, std::string_view expected);
std::string json_invalid_length(size_t length, std::string_view expected);
std::string json_missing_field(std::string_view field);
std::string json_duplicate_field(std::string_view field);
std::string json_unknown_field(std::string_view field, std::span<const std::string_view> expected);

}  // namespace tovu
