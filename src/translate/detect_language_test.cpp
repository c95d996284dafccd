#include "translate/detect_language.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "translate/languages.h"

namespace tovu::translate {
namespace {

TEST(DetectLanguage, NamesLanguagesOfLongEnoughTexts) {
  const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
      {"Bonjour tout le monde", "fr"},
      {"  Guten Tag meine Damen und Herren ", "de"},
      {"שלום לכולם מה שלומכם", "he"},
      // Kana, Han or Hangul need no three words.
      {"こんにちは", "ja"},
      {"你好世界", "zh"},
      {"안녕하세요", "ko"},
      // Katakana alone is kana too.
      {"コンピューター", "ja"},
      // Too short to tell, and nothing the detector is sure of.
      {"Bonjour monde", std::nullopt},
      {"", std::nullopt},
      {"asdf qwer zxcv", std::nullopt},
      {"1 2 3 4", std::nullopt},
  };
  for (const auto& [text, code] : cases) EXPECT_EQ(detect_language_code(text), code) << text;
}

TEST(DetectLanguage, DetectableCodesAreTheFiftyThreeLessFive) {
  for (std::string_view code : DETECTABLE_CODES) {
    EXPECT_TRUE(std::any_of(LANGUAGES_53.begin(), LANGUAGES_53.end(), [&](const LanguageName& l) {
      return l.code == code;
    })) << code;
  }
  for (std::string_view code : {"zh-TW", "is", "ms", "sw", "tl"}) {
    EXPECT_EQ(std::count(DETECTABLE_CODES.begin(), DETECTABLE_CODES.end(), code), 0) << code;
  }
}

}  // namespace
}  // namespace tovu::translate
