/*
 * Turns the body of one invoke into typed arguments for a command. The public getters first go
 * through find, which refuses a raw bytes body or a missing key, and then check the kind of the
 * value they were given. Failures are built by invalid, directly or through mismatch, so they
 * share one prefix naming the key and the command. Results are copies, so they may outlive the
 * body.
 */
#include "desktop/command_args.h"

#include <fmt/format.h>

#include "common/json_reader.h"
#include "common/json_writer.h"

namespace tovu::desktop {
namespace {

// How the JSON reader describes `found` when it wanted `expected`.
std::string describe_mismatch(const JsonValue& found, std::string_view expected) {
  // The value is turned back into text so that the reader can word the complaint itself: a 5 where
  // a string was wanted gives "invalid type: integer `5`, expected a string".
  const std::string text = json_compact(found);
  JsonReader reader(text);
  return reader.invalid_type(expected).message;
}

}  // namespace

Error CommandArgs::invalid(std::string_view key, std::string_view what) const {
  return error_from_format("invalid args `{}` for command `{}`: {}", key, command_, what);
}

Error CommandArgs::mismatch(std::string_view key, const JsonValue& found,
                            std::string_view expected) const {
  return invalid(key, describe_mismatch(found, expected));
}

// The pointer returned leads into the body, so it is good only as long as the body is. A JSON body
// that is not an object, such as [], is reported as missing the key.
Result<const JsonValue*> CommandArgs::find(std::string_view key) const {
  const auto* json = std::get_if<JsonValue>(&body_);
  if (!json) {
    return invalid(key, fmt::format("command {} expected a value for key {} but the IPC call used "
                                    "a bytes payload",
                                    command_, key));
  }
  const JsonValue* value = json->find(key);
  if (!value) return invalid(key, fmt::format("command {} missing required key {}", command_, key));
  return value;
}

Result<std::string> CommandArgs::text(std::string_view key) const {
  TOVU_ASSIGN(const JsonValue* value, find(key));
  if (const auto* s = value->as_string()) return *s;
  return mismatch(key, *value, "a string");
}

Result<bool> CommandArgs::flag(std::string_view key) const {
  TOVU_ASSIGN(const JsonValue* value, find(key));
  if (const auto* b = std::get_if<bool>(&value->data())) return *b;
  return mismatch(key, *value, "a boolean");
}

// Integers from zero up are held as uint64_t and negative ones as int64_t. So -1 is an invalid
// value, while 1.5 and 1e3 are floating point and an invalid type.
Result<uint64_t> CommandArgs::unsigned_integer(std::string_view key) const {
  TOVU_ASSIGN(const JsonValue* value, find(key));
  if (const auto* u = std::get_if<uint64_t>(&value->data())) return *u;
  if (const auto* i = std::get_if<int64_t>(&value->data())) {
    return invalid(key, fmt::format("invalid value: integer `{}`, expected u64", *i));
  }
  return mismatch(key, *value, "u64");
}

Result<std::vector<std::string>> CommandArgs::texts(std::string_view key) const {
  TOVU_ASSIGN(const JsonValue* value, find(key));
  const auto* array = value->as_array();
  if (!array) return mismatch(key, *value, "a sequence");
  std::vector<std::string> out;
  out.reserve(array->size());
  for (const JsonValue& item : *array) {
    const auto* s = item.as_string();
    // The first wrong item ends the whole call; ["a.mp4", 1] complains about integer `1` under the
    // list's key, without giving a position.
    if (!s) return mismatch(key, item, "a string");
    out.push_back(*s);
  }
  return out;
}

Result<Settings> CommandArgs::settings(std::string_view key) const {
  TOVU_ASSIGN(const JsonValue* value, find(key));
  const auto* object = value->as_object();
  if (!object) return mismatch(key, *value, "struct Settings");
  Settings s;
  for (const auto& [name, member] : *object) {
    // A name matches a text member, a flag member or neither, so at most one of the two pointers
    // is set.
    std::optional<std::string>* text = name == "gpu"          ? &s.gpu
                                       : name == "targetLang" ? &s.targetLang
                                       : name == "voice"      ? &s.voice
                                                              : nullptr;
    std::optional<bool>* flag = name == "analytics"      ? &s.analytics
                                : name == "checkUpdates" ? &s.checkUpdates
                                                         : nullptr;
    // Null leaves the member unset, as if it had not been sent, and an unknown name is skipped
    // whatever its value.
    if ((!text && !flag) || member.is_null()) continue;
    if (text) {
      const auto* str = member.as_string();
      // The failure names the key of the whole object, not the member: "analytics": "no" is
      // reported under `settings`. The half-filled result is dropped.
      if (!str) return mismatch(key, member, "a string");
      *text = *str;
    } else {
      const auto* b = std::get_if<bool>(&member.data());
      if (!b) return mismatch(key, member, "a boolean");
      *flag = *b;
    }
  }
  return s;
}

}  // namespace tovu::desktop
