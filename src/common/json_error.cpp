/*
 * Composes the message texts of JSON failures and turns a failure into the general error value.
 * The json_ builders return the bare message; a position belongs to the JsonError that holds it
 * and is printed by text().
 */
#include "common/json_error.h"

namespace tovu {

std::string JsonError::text() const {
  if (!position) return message;
  return fmt::format("{} at line {} column {}", message, position->line, position->column);
}

// The position is folded into the message, so the result is a chain of one text and no longer
// holds line and column as numbers.
Error wrap_json_error(const JsonError& error) { return Error(error.text()); }

std::string json_invalid_type(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}

std::string json_invalid_length(size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

std::string json_missing_field(std::string_view field) {
  return fmt::format("missing field `{}`", field);
}

std::string json_duplicate_field(std::string_view field) {
  return fmt::format("duplicate field `{}`", field);
}

// The wording follows the count of names: one gives "expected `a`", two "expected `a` or `b`",
// three "expected one of `a`, `b`, `c`".
std::string json_unknown_field(std::string_view field, std::span<const std::string_view> expected) {
  if (expected.empty()) return fmt::format("unknown field `{}`, there are no fields", field);
  std::string names;
  if (expected.size() == 1) {
    names = fmt::format("`{}`", expected[0]);
  } else if (expected.size() == 2) {
    names = fmt::format("`{}` or `{}`", expected[0], expected[1]);
  } else {
    names = "one of ";
    for (size_t i = 0; i < expected.size(); ++i) {
      if (i) names += ", ";
      names += fmt::format("`{}`", expected[i]);
    }
  }
  return fmt::format("unknown field `{}`, expected {}", field, names);
}

}  // namespace tovu
