#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tovu::desktop {

// The application's own version, compared with the update manifest's.
inline constexpr std::string_view kAppVersion = "0.7.0";

struct Version {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  auto operator<=>(const Version&) const = default;
};

// Three unsigned decimal numbers separated by points, each with an optional
// leading "+", white space around the whole allowed. None for anything else.
std::optional<Version> parse_version(std::string_view text);

}  // namespace tovu::desktop
