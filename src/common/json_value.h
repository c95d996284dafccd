#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/json_error.h"
#include "common/json_reader.h"
#include "common/result.h"

namespace tovu {

// A whole JSON value. Objects keep their members in the order given or read.
// Integers are kept exact: non-negative ones as uint64_t, negative ones as int64_t.
class JsonValue {
 public:
  using Array = std::vector<JsonValue>;
  using Object = std::vector<std::pair<std::string, JsonValue>>;
  using Data =
      std::variant<std::nullptr_t, bool, uint64_t, int64_t, double, std::string, Array, Object>;

  JsonValue() : data_(nullptr) {}
  JsonValue(std::nullptr_t) : data_(nullptr) {}
  JsonValue(bool b) : data_(b) {}
  template <std::integral T>
  requires(!std::same_as<T, bool>) JsonValue(T n) {
    if constexpr (std::is_signed_v<T>) {
      if (n < 0) {
        data_ = static_cast<int64_t>(n);
        return;
      }
    }
    data_ = static_cast<uint64_t>(n);
  }
  JsonValue(double d) : data_(d) {}
  JsonValue(std::string s) : data_(std::move(s)) {}
  JsonValue(std::string_view s) : data_(std::string(s)) {}
  JsonValue(const char* s) : data_(std::string(s)) {}
  JsonValue(Array a) : data_(std::move(a)) {}
  JsonValue(Object o) : data_(std::move(o)) {}

  const Data& data() const { return data_; }
  Data& data() { return data_; }

  bool is_null() const { return std::holds_alternative<std::nullptr_t>(data_); }
  const std::string* as_string() const { return std::get_if<std::string>(&data_); }
  const Array* as_array() const { return std::get_if<Array>(&data_); }
  const Object* as_object() const { return std::get_if<Object>(&data_); }

  // The member named `key` of an object; null when absent or not an object.
  const JsonValue* find(std::string_view key) const;

  bool operator==(const JsonValue&) const = default;

 private:
  Data data_;
};

// Reads the next value whole. A repeated object key keeps its first place and
// takes the later value.
Result<JsonValue, JsonError> read_json_value(JsonReader& reader);

// Reads a text holding exactly one JSON value.
Result<JsonValue, JsonError> parse_json(std::string_view text);

}  // namespace tovu
