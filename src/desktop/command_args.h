#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.h"
#include "common/json_value.h"
#include "desktop/settings.h"

namespace tovu::desktop {

// A body sent as raw bytes instead of a JSON object; the front-end never
// sends one, and no command takes one.
struct RawBytes {
  std::string bytes;
};

// What one invoke carries besides its command name.
using InvokeBody = std::variant<JsonValue, RawBytes>;

// Takes the named arguments of one command. Every argument is required,
// JSON null counts as the wrong kind, and keys no command names are ignored.
// A failure's text names the key and the command, then what was wrong.
class CommandArgs {
 public:
  CommandArgs(std::string_view command, const InvokeBody& body) : command_(command), body_(body) {}

  Result<std::string> text(std::string_view key) const;
  Result<bool> flag(std::string_view key) const;
  // A JSON integer from 0 to 2^64-1; no fraction or exponent.
  Result<uint64_t> unsigned_integer(std::string_view key) const;
  Result<std::vector<std::string>> texts(std::string_view key) const;
  // An object whose known members are of their kind or null; a missing
  // member is unset.
  Result<Settings> settings(std::string_view key) const;

 private:
  Result<const JsonValue*> find(std::string_view key) const;
  Error invalid(std::string_view key, std::string_view what) const;
  Error mismatch(std::string_view key, const JsonValue& found, std::string_view expected) const;

  std::string_view command_;
  const InvokeBody& body_;
};

}  // namespace tovu::desktop
