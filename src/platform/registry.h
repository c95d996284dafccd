#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace tovu::platform {

// A small file-backed registry: one JSON file for the current user, one for
// the machine. Each file maps key paths ("Software\\Maker") to their values:
//
//   {"Software\\Quillmere": {"DisableAnalytics": {"type": "dword", "value": 1}}}
//
// A value's "type" is "string", "expand_string", "binary", "dword",
// "dword_big_endian" or "multi_string". Its data is either "value" (a number
// for the two dword types, a text for the string types, an array of texts for
// "multi_string") or "hex", the raw data bytes as hexadecimal digits, which
// any type takes. Texts are stored as UTF-16LE with their terminating NULs, as
// the registry stores them; key and value names match regardless of ASCII case.

// Value types, numbered as the registry numbers them.
enum class RegistryType : uint32_t {
  kString = 1,
  kExpandString = 2,
  kBinary = 3,
  kDword = 4,
  kDwordBigEndian = 5,
  kMultiString = 7,
};

struct RegistryValue {
  RegistryType type = RegistryType::kBinary;
  std::string data;  // the raw data bytes
};

enum class RegistryRoot { kCurrentUser, kLocalMachine };

// An opened key: a snapshot of its values. A value that cannot be read is
// kept as its failure, so that it costs only itself.
class RegistryKey {
 public:
  explicit RegistryKey(std::vector<std::pair<std::string, Result<RegistryValue>>> values)
      : values_(std::move(values)) {}

  // The value's type and data; fails with "not found" when the key lacks it,
  // or with "damaged registry file" when the value cannot be read.
  Result<RegistryValue> query_value(std::string_view name) const;

 private:
  std::vector<std::pair<std::string, Result<RegistryValue>>> values_;
};

class Registry {
 public:
  Registry(std::filesystem::path current_user_file, std::filesystem::path local_machine_file)
      : current_user_file_(std::move(current_user_file)),
        local_machine_file_(std::move(local_machine_file)) {}

  // The current user's file under the roaming folder (none: no user file) and
  // the machine-wide file the build names.
  static Registry for_this_user();

  // Opens a key for reading. Fails with "not found" when the root's file or
  // the key is missing, with the file's read error, or when the file or the
  // key itself is damaged (a damaged value does not keep the key closed).
  Result<RegistryKey> open_key(RegistryRoot root, std::string_view subkey) const;

 private:
  std::filesystem::path current_user_file_;
  std::filesystem::path local_machine_file_;
};

}  // namespace tovu::platform
