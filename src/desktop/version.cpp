/*
 * Turns version text into three numbers that can be compared, cutting it at its points and giving
 * up at the first part that fails.
 */
#include "desktop/version.h"

#include <charconv>

#include "common/text.h"

namespace tovu::desktop {
namespace {

std::optional<uint64_t> parse_part(std::string_view part) {
  if (part.starts_with('+')) part.remove_prefix(1);
  if (part.empty()) return std::nullopt;
  for (char c : part) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
  // Digits alone can still overflow: 18446744073709551616 passes the loop above but is out of
  // range here.
  if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
  return n;
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  text = trim_white_space(text);
  uint64_t parts[3];
  for (int i = 0; i < 3; ++i) {
    size_t dot = text.find('.');
    if ((dot == std::string_view::npos) != (i == 2)) return std::nullopt;
    auto n = parse_part(text.substr(0, dot));
    if (!n) return std::nullopt;
    parts[i] = *n;
    if (i < 2) text.remove_prefix(dot + 1);
  }
  return Version{parts[0], parts[1], parts[2]};
}

}  // namespace tovu::desktop
