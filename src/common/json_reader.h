#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json_error.h"
#include "common/result.h"

namespace tovu {

// Kind of the next JSON value, judged by its first character alone.
enum class JsonToken { kNull, kBool, kNumber, kString, kArray, kObject, kEnd, kOther };

// A JSON number as read: integers stay exact while they fit 64 bits (non-negative
// ones as uint64_t, negative ones as int64_t); everything else, "-0" included, is
// a double.
struct JsonNumber {
  std::variant<uint64_t, int64_t, double> value;
  double as_double() const;
};

// A strict streaming pull reader over one UTF-8 JSON text, giving the messages and
// positions of the widely used Rust reader (serde_json), so that hand-written
// typed readers fail with the same texts.
//
// Every value operation first skips white space (space, tab, line feed, carriage
// return). Value reads take an `expected` text: when the next value is of another
// kind they fail with "invalid type: <found>, expected <expected>", reading a
// scalar found value first. Arrays and objects may nest kMaxDepth deep.
//
// A typed reader for a record that may be an object or an array:
//
//   TOVU_ASSIGN(JsonToken token, reader.peek_value());
//   if (token == JsonToken::kObject) {
//     TOVU_TRY(reader.begin_object("struct Word"));
//     while (true) {
//       TOVU_ASSIGN(std::optional<std::string> key, reader.next_key());
//       if (!key) break;
//       if (*key == "w") {
//         if (w) return reader.close_object_with(json_duplicate_field("w"));
//         TOVU_ASSIGN(w, reader.read_string());
//       } else {
//         TOVU_TRY(reader.skip_value());
//       }
//     }
//     if (!w) return reader.close_object_with(json_missing_field("w"));
//     TOVU_TRY(reader.end_object());
//   } else if (token == JsonToken::kArray) {
//     TOVU_TRY(reader.begin_array("struct Word"));
//     TOVU_ASSIGN(bool more, reader.next_element());
//     if (!more) return reader.close_array_with(json_invalid_length(0, "..."));
//     ...
//     TOVU_TRY(reader.end_array());  // an extra element fails here
//   } else {
//     return reader.invalid_type("struct Word");
//   }
//
// A whole document ends with finish(), which rejects anything but white space.
class JsonReader {
 public:
  static constexpr size_t kMaxDepth = 128;

  // `text` must stay alive while the reader is used.
  explicit JsonReader(std::string_view text) : text_(text) {}

  // A failure at the current position (just after the last character read).
  JsonError error(std::string message) const;
  // A failure at the next character, the one that was looked at but not read.
  JsonError peek_error(std::string message) const;

  // The kind of the next value, without reading it.
  Result<JsonToken, JsonError> peek_value();

  Result<std::string, JsonError> read_string(std::string_view expected = "a string");
  // Any JSON number, as a double (integers converted).
  Result<double, JsonError> read_f64(std::string_view expected = "f64");
  Result<JsonNumber, JsonError> read_number(std::string_view expected = "a number");
  Result<bool, JsonError> read_bool(std::string_view expected = "a boolean");
  // For optional values: reads a literal null and returns true when the next value
  // starts with 'n'; otherwise returns false and reads nothing.
  Result<bool, JsonError> read_null();
  // Reads over one value of any kind, checking its syntax.
  Status<JsonError> skip_value();
  // The failure for a next value that a typed reader does not accept: reads the
  // value if it is a scalar and describes it ("string \"a\"", "integer `5`",
  // "floating point `1.5`", "boolean `true`", "null", "sequence", "map").
  JsonError invalid_type(std::string_view expected);

  // Arrays: begin_array, then next_element() before each element (false at the
  // closing bracket), then end_array().
  Status<JsonError> begin_array(std::string_view expected = "a sequence");
  Result<bool, JsonError> next_element();
  Status<JsonError> end_array();
  // Gives up the array with a failure of its own (such as json_invalid_length),
  // positioned as the Rust reader positions it.
  JsonError close_array_with(std::string message);

  // Objects: begin_object, then next_key() (nullopt at the closing brace), each key
  // followed by one value read or skip_value(), then end_object().
  Status<JsonError> begin_object(std::string_view expected = "a map");
  Result<std::optional<std::string>, JsonError> next_key();
  Status<JsonError> end_object();
  // Gives up the object with a failure of its own (missing or duplicate field).
  JsonError close_object_with(std::string message);

  // Fails with "trailing characters" unless only white space is left.
  Status<JsonError> finish();

 private:
  JsonError error_at(size_t index, std::string message) const;
  std::optional<char> skip_white_space();
  Status<JsonError> take_colon();
  Status<JsonError> open(char bracket, std::string_view expected);
  Status<JsonError> parse_ident(std::string_view rest);
  Result<JsonNumber, JsonError> parse_number(bool ignoring);
  Status<JsonError> parse_string(std::string* out, bool ignoring);
  Status<JsonError> parse_escape(std::string* out, bool ignoring);
  Result<uint16_t, JsonError> parse_hex_escape();
  JsonError peek_invalid_type(std::string_view expected);

  std::string_view text_;
  size_t pos_ = 0;
  // One entry per open array or object: true until its first element or key.
  std::vector<bool> first_;
  bool colon_pending_ = false;
};

}  // namespace tovu
