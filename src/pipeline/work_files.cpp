/*
 * Turns utterances and translations into JSON text and back. Writing builds a JsonValue array and
 * prints it. Reading pulls values one at a time from a JsonReader, so the first fault ends the
 * parse with its position in the text. The file functions put read_text_file in front of the
 * parsers and turn a JsonError into the common error type.
 */
#include "pipeline/work_files.h"

#include "common/json_value.h"
#include "common/json_writer.h"
#include "common/text.h"
#include "common/text_file.h"

namespace tovu::pipeline {

namespace {

// Shared by both forms, so a value that is neither object nor array is reported with the same
// expected type.
constexpr std::string_view kUtteranceExpected = "struct Utterance";

// An utterance as an object: keys in any order, unknown keys read over.
Result<Utterance, JsonError> read_utterance_object(JsonReader& reader) {
  // Optionals tell a key that was absent from one holding 0 or an empty text, and reveal a
  // repeated key.
  std::optional<double> start, end;
  std::optional<std::string> text;
  TOVU_TRY(reader.begin_object(kUtteranceExpected));
  for (;;) {
    TOVU_ASSIGN(std::optional<std::string> key, reader.next_key());
    if (!key) break;
    if (*key == "start" || *key == "end") {
      auto& slot = *key == "start" ? start : end;
      // Tested before the value is read, so the error points at the second key: in [{"start": 0.5,
      // "start": 1.0}] that is column 23, its closing quote.
      if (slot) return reader.close_object_with(json_duplicate_field(*key));
      TOVU_ASSIGN(slot, reader.read_f64());
    } else if (*key == "text") {
      if (text) return reader.close_object_with(json_duplicate_field(*key));
      TOVU_ASSIGN(text, reader.read_string());
    } else {
      TOVU_TRY(reader.skip_value());
    }
  }
  // The order is fixed, so an object lacking several keys reports the first of start, end and
  // text.
  if (!start) return reader.close_object_with(json_missing_field("start"));
  if (!end) return reader.close_object_with(json_missing_field("end"));
  if (!text) return reader.close_object_with(json_missing_field("text"));
  TOVU_TRY(reader.end_object());
  return Utterance{*start, *end, std::move(*text)};
}

// An utterance as the array [start, end, text].
Result<Utterance, JsonError> read_utterance_array(JsonReader& reader) {
  constexpr std::string_view kLength = "struct Utterance with 3 elements";
  Utterance u;
  TOVU_TRY(reader.begin_array(kUtteranceExpected));
  // next_element() must come before each read; false means the array has ended. The number in the
  // error is how many elements were there, so [0.5, 1.0] reports length 2.
  TOVU_ASSIGN(bool more, reader.next_element());
  if (!more) return reader.close_array_with(json_invalid_length(0, kLength));
  TOVU_ASSIGN(u.start, reader.read_f64());
  TOVU_ASSIGN(more, reader.next_element());
  if (!more) return reader.close_array_with(json_invalid_length(1, kLength));
  TOVU_ASSIGN(u.end, reader.read_f64());
  TOVU_ASSIGN(more, reader.next_element());
  if (!more) return reader.close_array_with(json_invalid_length(2, kLength));
  TOVU_ASSIGN(u.text, reader.read_string());
  // A fourth element is refused here, as trailing characters.
  TOVU_TRY(reader.end_array());
  return u;
}

Result<Utterance, JsonError> read_utterance(JsonReader& reader) {
  // Only peeks, leaving the opening bracket for the begin call of the chosen function.
  TOVU_ASSIGN(JsonToken token, reader.peek_value());
  if (token == JsonToken::kObject) return read_utterance_object(reader);
  if (token == JsonToken::kArray) return read_utterance_array(reader);
  return reader.invalid_type(kUtteranceExpected);
}

}  // namespace

std::string utterances_json(const std::vector<Utterance>& utterances) {
  JsonValue::Array items;
  items.reserve(utterances.size());
  for (const Utterance& u : utterances) {
    items.push_back(JsonValue::Object{{"start", u.start}, {"end", u.end}, {"text", u.text}});
  }
  return json_pretty(std::move(items));
}

std::string translations_json(const Translations& translations) {
  JsonValue::Array items;
  items.reserve(translations.size());
  // A default JsonValue prints as null, which keeps a line without translation apart from one
  // translated as an empty string.
  for (const auto& slot : translations) items.push_back(slot ? JsonValue(*slot) : JsonValue());
  return json_pretty(std::move(items));
}

Result<std::vector<Utterance>, JsonError> parse_utterances_json(std::string_view text) {
  JsonReader reader(text);
  std::vector<Utterance> utterances;
  TOVU_TRY(reader.begin_array());
  for (;;) {
    TOVU_ASSIGN(bool more, reader.next_element());
    if (!more) break;
    TOVU_ASSIGN(Utterance u, read_utterance(reader));
    utterances.push_back(std::move(u));
  }
  TOVU_TRY(reader.end_array());
  // Ending the array is not enough: this rejects text after it, as in "[] x".
  TOVU_TRY(reader.finish());
  return utterances;
}

Result<Translations, JsonError> read_translations_json(JsonReader& reader) {
  Translations slots;
  TOVU_TRY(reader.begin_array());
  for (;;) {
    TOVU_ASSIGN(bool more, reader.next_element());
    if (!more) break;
    // Takes a null if one is next; otherwise the value is still there for read_string().
    TOVU_ASSIGN(bool is_null, reader.read_null());
    if (is_null) {
      slots.emplace_back();
    } else {
      TOVU_ASSIGN(std::string text, reader.read_string());
      slots.emplace_back(std::move(text));
    }
  }
  TOVU_TRY(reader.end_array());
  TOVU_TRY(reader.finish());
  return slots;
}

Result<std::vector<Utterance>> read_utterances_file(const std::filesystem::path& path) {
  TOVU_ASSIGN(std::string text, read_text_file(path));
  auto utterances = parse_utterances_json(text);
  // The parser's error type differs from this function's, so it is converted by hand.
  if (!utterances) return wrap_json_error(utterances.error());
  return std::move(utterances).value();
}

Result<Translations> read_translations_file(const std::filesystem::path& path) {
  TOVU_ASSIGN(std::string text, read_text_file(path));
  JsonReader reader(text);
  auto slots = read_translations_json(reader);
  if (!slots) return wrap_json_error(slots.error());
  return std::move(slots).value();
}

}  // namespace tovu::pipeline
