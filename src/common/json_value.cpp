/*
 * Builds a JsonValue tree by recursive descent over a JsonReader and looks up object members in
 * it. read_json_value peeks at the next token, lets the reader consume a scalar, or calls itself
 * for each element or member of a container; parse_json wraps it for a complete text. Depth is not
 * counted here, so the recursion relies on the reader refusing deep nesting.
 */
#include "common/json_value.h"

#include <unordered_map>

namespace tovu {

// Scans from the front, so the first match wins if an object built by hand repeats a key. The
// pointer refers into this value and dangles once the object is changed or destroyed.
const JsonValue* JsonValue::find(std::string_view key) const {
  const Object* object = as_object();
  if (!object) return nullptr;
  for (const auto& [name, value] : *object) {
    if (name == key) return &value;
  }
  return nullptr;
}

Result<JsonValue, JsonError> read_json_value(JsonReader& reader) {
  TOVU_ASSIGN(JsonToken token, reader.peek_value());
  switch (token) {
    case JsonToken::kNull: {
      TOVU_TRY(reader.read_null());
      return JsonValue();
    }
    case JsonToken::kBool: {
      TOVU_ASSIGN(bool b, reader.read_bool());
      return JsonValue(b);
    }
    case JsonToken::kNumber: {
      TOVU_ASSIGN(JsonNumber n, reader.read_number());
      // The visitor keeps the number's own type, so an integer is not turned into a double on the
      // way.
      return std::visit([](auto v) { return JsonValue(v); }, n.value);
    }
    case JsonToken::kString: {
      TOVU_ASSIGN(std::string s, reader.read_string());
      return JsonValue(std::move(s));
    }
    case JsonToken::kArray: {
      TOVU_TRY(reader.begin_array());
      JsonValue::Array array;
      while (true) {
        TOVU_ASSIGN(bool more, reader.next_element());
        if (!more) break;
        TOVU_ASSIGN(JsonValue element, read_json_value(reader));
        array.push_back(std::move(element));
      }
      TOVU_TRY(reader.end_array());
      return JsonValue(std::move(array));
    }
    case JsonToken::kObject: {
      TOVU_TRY(reader.begin_object());
      JsonValue::Object object;
      std::unordered_map<std::string, size_t> index;  // keeps repeated keys cheap to find
      while (true) {
        TOVU_ASSIGN(std::optional<std::string> key, reader.next_key());
        if (!key) break;
        TOVU_ASSIGN(JsonValue value, read_json_value(reader));
        // The key is copied into the index because it is moved into the object just below. For b,
        // a, b the index holds b at 0 and a at 1; the third key finds 0 and overwrites that slot.
        auto [at, added] = index.try_emplace(*key, object.size());
        if (added) {
          object.emplace_back(std::move(*key), std::move(value));
        } else {
          object[at->second].second = std::move(value);
        }
      }
      TOVU_TRY(reader.end_object());
      return JsonValue(std::move(object));
    }
    // No value starts here; invalid_type turns this into the matching syntax or end-of-input
    // error.
    case JsonToken::kEnd:
    case JsonToken::kOther:
      break;
  }
  return reader.invalid_type("any valid JSON value");
}

Result<JsonValue, JsonError> parse_json(std::string_view text) {
  JsonReader reader(text);
  TOVU_ASSIGN(JsonValue value, read_json_value(reader));
  TOVU_TRY(reader.finish());
  return value;
}

}  // namespace tovu
