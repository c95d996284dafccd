/*
 * Looks up language names and codes in the two fixed lists by linear search. The returned views
 * point into those constant lists, not into the argument.
 */
#include "translate/languages.h"

namespace tovu::translate {
namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string_view> language_38_name(std::string_view code) {
  for (const auto& language : LANGUAGES_38) {
    if (language.code == code) return language.name;
  }
  return std::nullopt;
}

// The whole string is tried first, so "zh-tw" gives "zh-TW" rather than "zh".
std::optional<std::string_view> canonical_language_code(std::string_view language) {
  for (const auto& entry : LANGUAGES_53) {
    if (ascii_iequal(language, entry.code) || ascii_iequal(language, entry.name)) return entry.code;
  }
  // "pt_BR" is cut to "pt"; without a separator the whole string stays. Only codes are compared
  // now, not names.
  std::string_view primary = language.substr(0, language.find_first_of("_-"));
  for (const auto& entry : LANGUAGES_53) {
    if (ascii_iequal(primary, entry.code)) return entry.code;
  }
  return std::nullopt;
}

}  // namespace tovu::translate
