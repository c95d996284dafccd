/*
 * Looks up a key in a JSON file and turns its values into the raw bytes a registry would hold.
 * open_key picks the file for the root, and read_key parses that file anew on each call, so later
 * edits do not reach a key already open. parse_value decodes each entry from hexadecimal digits or
 * through natural_data. A failure there is stored in place of the value, and query_value hands it
 * out when that name is asked for.
 */
#include "platform/registry.h"

#include <cerrno>
#include <optional>

#include "common/json_value.h"
#include "common/text.h"
#include "common/text_file.h"
#include "platform/folders.h"

namespace tovu::platform {
namespace {

namespace fs = std::filesystem;

// Folds only ASCII A to Z, whatever the locale; other bytes, such as those of accented letters,
// must match exactly.
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Ends the text with one NUL unit, so even an empty text adds two zero bytes.
void append_utf16le(std::string& out, std::string_view text) {
  auto unit = [&out](uint32_t u) {
    out += static_cast<char>(u & 0xff);
    out += static_cast<char>(u >> 8);
  };
  size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = next_code_point(text, pos);
    // Code points from 0x10000 up need a surrogate pair. U+1F600 less 0x10000 is 0xF600: its upper
    // bits, 0x3D, give 0xD83D and its lower ten, 0x200, give 0xDE00.
    if (c >= 0x10000) {
      unit(0xd800 + ((c - 0x10000) >> 10));
      unit(0xdc00 + ((c - 0x10000) & 0x3ff));
    } else {
      unit(c);
    }
  }
  unit(0);
}

// Turns each pair of digits into a byte, high digit first: "7A" gives 7 * 16 + 10 = 122. An odd
// length or a character that is no digit fails, while empty input gives empty data.
std::optional<std::string> hex_bytes(std::string_view hex) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  for (size_t i = 0; i < hex.size(); i += 2) {
    int high = digit(hex[i]), low = digit(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes += static_cast<char>(high * 16 + low);
  }
  return bytes;
}

// Type names must match exactly, case included, unlike key and value names.
std::optional<RegistryType> type_named(std::string_view name) {
  static constexpr std::pair<std::string_view, RegistryType> kTypes[] = {
      {"string", RegistryType::kString},
      {"expand_string", RegistryType::kExpandString},
      {"binary", RegistryType::kBinary},
      {"dword", RegistryType::kDword},
      {"dword_big_endian", RegistryType::kDwordBigEndian},
      {"multi_string", RegistryType::kMultiString},
  };
  for (const auto& [n, t] : kTypes) {
    if (n == name) return t;
  }
  return std::nullopt;
}

// The data bytes of a "value" given in its natural form.
std::optional<std::string> natural_data(RegistryType type, const JsonValue& value) {
  switch (type) {
    case RegistryType::kDword:
    case RegistryType::kDwordBigEndian: {
      const auto* n = std::get_if<uint64_t>(&value.data());
      if (n == nullptr || *n > 0xffffffffu) return std::nullopt;
      std::string bytes(4, '\0');
      for (int i = 0; i < 4; ++i) {
        // 258 is 0x00000102: the little-endian shifts 0, 8, 16, 24 store 02 01 00 00, and the
        // big-endian shifts 24, 16, 8, 0 store 00 00 01 02.
        int shift = type == RegistryType::kDword ? 8 * i : 8 * (3 - i);
        bytes[i] = static_cast<char>((*n >> shift) & 0xff);
      }
      return bytes;
    }
    case RegistryType::kString:
    case RegistryType::kExpandString: {
      const std::string* text = value.as_string();
      if (text == nullptr) return std::nullopt;
      std::string bytes;
      append_utf16le(bytes, *text);
      return bytes;
    }
    case RegistryType::kMultiString: {
      const JsonValue::Array* texts = value.as_array();
      if (texts == nullptr) return std::nullopt;
      std::string bytes;
      for (const JsonValue& item : *texts) {
        if (item.as_string() == nullptr) return std::nullopt;
        append_utf16le(bytes, *item.as_string());
      }
      // An extra NUL unit closes the list: "a", "b" becomes a, NUL, b, NUL, NUL, and an empty
      // array is a single NUL.
      append_utf16le(bytes, "");
      return bytes;
    }
    case RegistryType::kBinary:
      return std::nullopt;
  }
  return std::nullopt;
}

Result<RegistryValue> parse_value(const std::string& name, const JsonValue& entry) {
  auto fail = [&name](std::string_view why) {
    return error_from_format("value \"{}\": {}", name, why);
  };
  const std::string* type_name = entry.find("type") ? entry.find("type")->as_string() : nullptr;
  std::optional<RegistryType> type = type_name ? type_named(*type_name) : std::nullopt;
  if (!type) return fail("unknown type");
  const JsonValue* value = entry.find("value");
  const JsonValue* hex = entry.find("hex");
  // The two tests are equal when both members are present and when both are absent, so either case
  // fails.
  if ((value == nullptr) == (hex == nullptr)) return fail("needs exactly one of value and hex");
  std::optional<std::string> data;
  if (hex != nullptr) {
    // The byte count is not compared with the type, so a dword given as hex may hold three bytes.
    // A "hex" that is not a text leaves data unset and fails below.
    if (hex->as_string() != nullptr) data = hex_bytes(*hex->as_string());
  } else {
    data = natural_data(*type, *value);
  }
  if (!data) return fail("malformed data");
  return RegistryValue{*type, std::move(*data)};
}

Result<RegistryKey> read_key(const fs::path& file, std::string_view subkey) {
  // for_this_user passes an empty path when there is no roaming folder; it reads as "not found".
  if (file.empty()) return wrap_io_error(ENOENT);
  TOVU_ASSIGN(std::string text, read_text_file(file));
  auto damaged = [&file](const Error& cause) {
    return error_with_context("damaged registry file " + file.string(), cause);
  };
  auto root = parse_json(text);
  if (!root) return damaged(wrap_json_error(root.error()));
  const JsonValue::Object* keys = root->as_object();
  if (keys == nullptr) return damaged(error_from_message("not an object"));
  for (const auto& [key_name, key] : *keys) {
    if (!same_name(key_name, subkey)) continue;
    const JsonValue::Object* entries = key.as_object();
    if (entries == nullptr)
      return damaged(error_from_format("key \"{}\" is not an object", key_name));
    std::vector<std::pair<std::string, Result<RegistryValue>>> values;
    for (const auto& [value_name, entry] : *entries) {
      auto value = parse_value(value_name, entry);
      // Adds the file's name now, because the key keeps no path to report later.
      if (!value) value = damaged(value.error());
      values.emplace_back(value_name, std::move(value));
    }
    return RegistryKey(std::move(values));
  }
  return wrap_io_error(ENOENT);
}

}  // namespace

Result<RegistryValue> RegistryKey::query_value(std::string_view name) const {
  for (const auto& [n, value] : values_) {
    if (same_name(n, name)) return value;
  }
  return wrap_io_error(ENOENT);
}

Registry Registry::for_this_user() {
  std::optional<fs::path> roaming = roaming_appdata();
  return Registry(roaming ? *roaming / "tovu" / "user-registry.json" : fs::path(),
                  TOVU_MACHINE_REGISTRY_FILE);
}

Result<RegistryKey> Registry::open_key(RegistryRoot root, std::string_view subkey) const {
  return read_key(root == RegistryRoot::kCurrentUser ? current_user_file_ : local_machine_file_,
                  subkey);
}

}  // namespace tovu::platform
