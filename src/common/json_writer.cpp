/*
 * Turns a JsonValue into text by appending to one output string, recursing through arrays and
 * objects. json_compact and json_pretty share write_value and differ in its pretty flag, which
 * adds line breaks, indentation and the space after a colon. Keys and string values go through the
 * same escaping in append_json_string.
 */
#include "common/json_writer.h"

#include <fmt/format.h>

#include <cmath>

#include "common/json_number_text.h"

namespace tovu {
namespace {

void append_indent(std::string& out, int level) { out.append(2 * static_cast<size_t>(level), ' '); }

// `level` is the nesting depth of `value`, used for indentation when `pretty`.
void write_value(std::string& out, const JsonValue& value, int level, bool pretty) {
  const auto& data = value.data();
  if (std::holds_alternative<std::nullptr_t>(data)) {
    out += "null";
  } else if (auto b = std::get_if<bool>(&data)) {
    out += *b ? "true" : "false";
  } else if (auto u = std::get_if<uint64_t>(&data)) {
    fmt::format_to(std::back_inserter(out), "{}", *u);
  } else if (auto i = std::get_if<int64_t>(&data)) {
    fmt::format_to(std::back_inserter(out), "{}", *i);
  } else if (auto d = std::get_if<double>(&data)) {
    // JSON has no form for NaN or infinity, so they are written as null and don't read back as
    // numbers.
    out += std::isfinite(*d) ? format_json_f64(*d) : "null";
  } else if (auto s = std::get_if<std::string>(&data)) {
    append_json_string(out, *s);
  } else if (auto array = std::get_if<JsonValue::Array>(&data)) {
    out += '[';
    for (size_t k = 0; k < array->size(); ++k) {
      if (k) out += ',';
      if (pretty) {
        out += '\n';
        append_indent(out, level + 1);
      }
      write_value(out, (*array)[k], level + 1, pretty);
    }
    // The closing bracket gets its own line at the container's level, one less than its elements.
    // Without the empty test, [] would be split over two lines.
    if (pretty && !array->empty()) {
      out += '\n';
      append_indent(out, level);
    }
    out += ']';
  } else {
    const auto& object = std::get<JsonValue::Object>(data);
    out += '{';
    for (size_t k = 0; k < object.size(); ++k) {
      if (k) out += ',';
      if (pretty) {
        out += '\n';
        append_indent(out, level + 1);
      }
      append_json_string(out, object[k].first);
      out += pretty ? ": " : ":";
      write_value(out, object[k].second, level + 1, pretty);
    }
    if (pretty && !object.empty()) {
      out += '\n';
      append_indent(out, level);
    }
    out += '}';
  }
}

}  // namespace

// Copies unescaped stretches in one go; start marks the first byte not yet written. For a"b the
// quote at k = 1 flushes a, writes the escape and sets start to 2, and the tail b follows after
// the loop.
void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  size_t start = 0;
  for (size_t k = 0; k < text.size(); ++k) {
    // Unsigned matters where char is signed: UTF-8 bytes from 0x80 up would be negative, fall
    // below 0x20 and be escaped as control characters.
    const unsigned char c = text[k];
    const char* escape = nullptr;
    switch (c) {
      case '"':
        escape = "\\\"";
        break;
      case '\\':
        escape = "\\\\";
        break;
      case '\b':
        escape = "\\b";
        break;
      case '\t':
        escape = "\\t";
        break;
      case '\n':
        escape = "\\n";
        break;
      case '\f':
        escape = "\\f";
        break;
      case '\r':
        escape = "\\r";
        break;
      default:
        if (c >= 0x20) continue;
    }
    out.append(text.substr(start, k - start));
    if (escape) {
      out += escape;
    } else {
      fmt::format_to(std::back_inserter(out), "\\u{:04x}", c);
    }
    start = k + 1;
  }
  out.append(text.substr(start));
  out += '"';
}

std::string json_compact(const JsonValue& value) {
  std::string out;
  write_value(out, value, 0, false);
  return out;
}

std::string json_pretty(const JsonValue& value) {
  std::string out;
  write_value(out, value, 0, true);
  return out;
}

}  // namespace tovu
