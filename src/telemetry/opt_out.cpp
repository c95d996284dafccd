/*
 * Looks for an opt-out in marker files and then in the registry, and ends the search at the first
 * source that has one. A registry value is tried as a number first and as text when it is not one.
 * A source that is missing, unreadable or says no just passes the question on, so none of them can
 * overrule an opt-out found elsewhere. A positive decision is also stored in the process-wide
 * flag.
 */
#include "telemetry/opt_out.h"

#include "common/text.h"
#include "telemetry/process_flags.h"

namespace tovu::telemetry {
namespace {

namespace fs = std::filesystem;
using platform::RegistryType;
using platform::RegistryValue;

// A regular file, following links; a folder, pipe or socket of that name is
// not a marker.
bool marker_present(const fs::path& folder) {
  // With `ec` a missing folder or a denied access gives false instead of an exception.
  std::error_code ec;
  return fs::is_regular_file(folder / kOptOutMarkerFile, ec);
}

// The type picks the byte order: kDword is read from its last byte down, so 01 00 00 00 is 1, and
// big-endian 00 00 00 01 is 1 as well. Data of another type or of a length other than 4 gives no
// number.
std::optional<uint32_t> as_number(const RegistryValue& value) {
  if (value.data.size() != 4) return std::nullopt;
  uint32_t n = 0;
  for (int i = 0; i < 4; ++i) {
    int byte = value.type == RegistryType::kDword ? 3 - i : i;
    n = (n << 8) | static_cast<unsigned char>(value.data[byte]);
  }
  if (value.type == RegistryType::kDword || value.type == RegistryType::kDwordBigEndian) return n;
  return std::nullopt;
}

// UTF-16LE data as UTF-8; an unpaired surrogate becomes U+FFFD and a last odd
// byte is not a code unit.
std::string utf16le_lossy(const std::string& data) {
  std::string text;
  size_t units = data.size() / 2;
  auto unit = [&data](size_t i) {
    return static_cast<char32_t>(static_cast<unsigned char>(data[2 * i]) |
                                 (static_cast<unsigned char>(data[2 * i + 1]) << 8));
  };
  for (size_t i = 0; i < units; ++i) {
    char32_t u = unit(i);
    if (u >= 0xd800 && u <= 0xdbff && i + 1 < units && unit(i + 1) >= 0xdc00 &&
        unit(i + 1) <= 0xdfff) {
      // A surrogate pair is one character: d83d de00 gives 0x10000 + (0x3d << 10) + 0x200 =
      // 0x1f600. The second unit is then skipped.
      append_utf8(text, 0x10000 + ((u - 0xd800) << 10) + (unit(i + 1) - 0xdc00));
      ++i;
    } else if (u >= 0xd800 && u <= 0xdfff) {
      append_utf8(text, 0xfffd);
    } else {
      append_utf8(text, u);
    }
  }
  return text;
}

// NULs at the end are terminators and go first; those left inside a multi-string separate items
// and become line feeds. "true" and "yes" thus give "true\nyes", which matches no accepted word.
std::optional<std::string> as_text(const RegistryValue& value) {
  if (value.type != RegistryType::kString && value.type != RegistryType::kExpandString &&
      value.type != RegistryType::kMultiString) {
    return std::nullopt;
  }
  std::string text = utf16le_lossy(value.data);
  while (!text.empty() && text.back() == '\0') text.pop_back();
  if (value.type == RegistryType::kMultiString) {
    for (char& c : text) {
      if (c == '\0') c = '\n';
    }
  }
  return text;
}

bool opts_out_by_text(std::string_view text) {
  std::string word(trim_white_space(text));
  for (char& c : word) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return word == "1" || word == "on" || word == "yes" || word == "true";
}

// True when this root's value opts out; false when it decides nothing.
bool root_opts_out(const platform::Registry& registry, platform::RegistryRoot root) {
  auto key = registry.open_key(root, "Software\\Quillmere");
  if (!key) return false;
  auto value = read_disable_analytics(*key);
  if (!value) return false;
  // Any number settles this root, and zero does so without a try as text.
  if (std::optional<uint32_t> number = as_number(*value)) return *number != 0;
  std::optional<std::string> text = as_text(*value);
  return text && opts_out_by_text(*text);
}

}  // namespace

Result<RegistryValue> read_disable_analytics(const platform::RegistryKey& key) {
  return key.query_value("DisableAnalytics");
}

bool find_analytics_opt_out(const std::optional<fs::path>& program_dir, const fs::path& config_dir,
                            const platform::Registry& registry) {
  if (program_dir && marker_present(*program_dir)) return true;
  if (marker_present(config_dir)) return true;
  // A user value of 0 does not end the search; the machine's value can still opt out.
  return root_opts_out(registry, platform::RegistryRoot::kCurrentUser) ||
         root_opts_out(registry, platform::RegistryRoot::kLocalMachine);
}

bool decide_analytics_opt_out(const std::optional<fs::path>& program_dir,
                              const fs::path& config_dir, const platform::Registry& registry) {
  bool opted_out = find_analytics_opt_out(program_dir, config_dir, registry);
  if (opted_out) set_analytics_opted_out();
  return opted_out;
}

}  // namespace tovu::telemetry
