/*
 * Parses strict decimal settings and picks a thread count when none is set.
 */
#include "llm/context_settings.h"

#include <algorithm>
#include <charconv>

namespace tovu::llm {

std::optional<int32_t> parse_decimal_i32(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // With one sign removed, only digits may remain, so "+-6" and "6 " fail.
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // Parsed with the sign so that the most negative value fits.
  int64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  int64_t value = negative ? -magnitude : magnitude;
  // The 64-bit value holds 2147483648, so "-2147483648" passes while "2147483648" is refused.
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(value);
}

int32_t default_thread_count(unsigned logical_processors) {
  int32_t c =
      logical_processors == 0 ? 8 : static_cast<int32_t>(std::min(logical_processors, 1u << 20));
  // For example, 12 gives 6, 64 gives 16, and 2 stays 2.
  return std::min(16, std::min(c, std::max(4, c / 2)));
}

}  // namespace tovu::llm
