#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace tovu::translate {

// The codes language detection can yield: every 53-language code except
// zh-TW, is, ms, sw and tl.
inline constexpr std::array<std::string_view, 48> DETECTABLE_CODES{
    "en", "ru", "zh", "es", "pt", "it", "bn", "fr", "de", "uk", "ar", "hi", "ja", "he", "pl", "ko",
    "no", "da", "sv", "fi", "tr", "nl", "hu", "cs", "el", "bg", "mr", "kn", "ro", "sl", "hr", "sr",
    "lt", "lv", "et", "ta", "vi", "ur", "th", "gu", "pa", "id", "te", "fa", "ml", "zu", "sk", "ca"};

// The language of `text` (valid UTF-8), or none when the text is too short to
// tell (fewer than three words and no kana, Han or Hangul), the detector is
// unsure, or the language is not one of DETECTABLE_CODES.
std::optional<std::string_view> detect_language_code(std::string_view text);

}  // namespace tovu::translate
