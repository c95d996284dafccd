#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "common/json_value.h"

namespace tovu::desktop {

// An optional value as JSON: the value, or null when unset.
template <typename T>
JsonValue optional_json(const std::optional<T>& value) {
  return value ? JsonValue(*value) : JsonValue(nullptr);
}

// A known member of a small JSON record and where its value goes.
struct OptionalMember {
  std::string_view name;
  std::variant<std::optional<std::string>*, std::optional<bool>*> slot;
};

// Reads a text holding exactly one JSON object (white space around it
// allowed) whose known members are strings or booleans, or null for unset;
// members of other names are skipped. False for anything else: a member of the
// wrong kind, a known member given twice, or text after the object.
bool read_optional_members(std::string_view text, std::span<const OptionalMember> members);

}  // namespace tovu::desktop
