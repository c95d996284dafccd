/*
 * Guesses the language of a text with the CLD2 detector and turns the answer into one of the
 * project's codes. Texts too short to judge are refused before the detector runs, and unreliable
 * or unmapped answers after it. Each refusal gives std::nullopt, so callers cannot tell the
 * reasons apart.
 */
#include "translate/detect_language.h"

#include <algorithm>
#include <cstdint>

// The detector's public header uses FILE without including its declaration.
#include <cstdio>
//
#include <cld2/public/compact_lang_det.h>
#include <cld2/public/encodings.h>

#include "common/text.h"

namespace tovu::translate {
namespace {

// The lower bound itself passes: a reliable 15 percent is accepted, 14 percent is not.
constexpr double kMinConfidence = 0.15;

// The ranges are hiragana with katakana, Han extension A, the main Han block and Hangul syllables.
// Half-width katakana and Han beyond U+FFFF lie outside them.
bool is_cjk(char32_t c) {
  return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7AF);
}

bool has_cjk(std::string_view text) {
  // The loop has no step of its own: next_code_point has to advance pos.
  for (size_t pos = 0; pos < text.size();) {
    if (is_cjk(next_code_point(text, pos))) return true;
  }
  return false;
}

struct DetectedCode {
  CLD2::Language language;
  std::string_view code;
};

// The detector's languages that map onto DETECTABLE_CODES; both Chinese
// scripts are Chinese.
constexpr DetectedCode kDetectedCodes[] = {
    {CLD2::ENGLISH, "en"},    {CLD2::RUSSIAN, "ru"},    {CLD2::CHINESE, "zh"},
    {CLD2::CHINESE_T, "zh"},  {CLD2::SPANISH, "es"},    {CLD2::PORTUGUESE, "pt"},
    {CLD2::ITALIAN, "it"},    {CLD2::BENGALI, "bn"},    {CLD2::FRENCH, "fr"},
    {CLD2::GERMAN, "de"},     {CLD2::UKRAINIAN, "uk"},  {CLD2::ARABIC, "ar"},
    {CLD2::HINDI, "hi"},      {CLD2::JAPANESE, "ja"},   {CLD2::HEBREW, "he"},
    {CLD2::POLISH, "pl"},     {CLD2::KOREAN, "ko"},     {CLD2::NORWEGIAN, "no"},
    {CLD2::DANISH, "da"},     {CLD2::SWEDISH, "sv"},    {CLD2::FINNISH, "fi"},
    {CLD2::TURKISH, "tr"},    {CLD2::DUTCH, "nl"},      {CLD2::HUNGARIAN, "hu"},
    {CLD2::CZECH, "cs"},      {CLD2::GREEK, "el"},      {CLD2::BULGARIAN, "bg"},
    {CLD2::MARATHI, "mr"},    {CLD2::KANNADA, "kn"},    {CLD2::ROMANIAN, "ro"},
    {CLD2::SLOVENIAN, "sl"},  {CLD2::CROATIAN, "hr"},   {CLD2::SERBIAN, "sr"},
    {CLD2::LITHUANIAN, "lt"}, {CLD2::LATVIAN, "lv"},    {CLD2::ESTONIAN, "et"},
    {CLD2::TAMIL, "ta"},      {CLD2::VIETNAMESE, "vi"}, {CLD2::URDU, "ur"},
    {CLD2::THAI, "th"},       {CLD2::GUJARATI, "gu"},   {CLD2::PUNJABI, "pa"},
    {CLD2::INDONESIAN, "id"}, {CLD2::TELUGU, "te"},     {CLD2::PERSIAN, "fa"},
    {CLD2::MALAYALAM, "ml"},  {CLD2::ZULU, "zu"},       {CLD2::SLOVAK, "sk"},
    {CLD2::CATALAN, "ca"},
};

}  // namespace

std::optional<std::string_view> detect_language_code(std::string_view text) {
  const std::string_view t = trim_white_space(text);
  // "Bonjour monde" has two words and stops here, while "你好世界" goes on although it has no spaces,
  // since words are not a measure for such scripts.
  if (!has_cjk(t) && split_white_space(t).size() < 3) return std::nullopt;

  // No hints are given, so the text alone decides.
  CLD2::CLDHints hints{nullptr, nullptr, CLD2::UNKNOWN_ENCODING, CLD2::UNKNOWN_LANGUAGE};
  CLD2::Language top3[3];
  int percent3[3];
  double scores3[3];
  int text_bytes = 0;
  int valid_prefix = 0;
  bool reliable = false;
  // The length is capped because the detector takes an int. The argument `true` says the text is
  // plain, not HTML.
  const CLD2::Language language = CLD2::ExtDetectLanguageSummaryCheckUTF8(
      t.data(), static_cast<int>(std::min<size_t>(t.size(), INT32_MAX)), true, &hints, 0, top3,
      percent3, scores3, nullptr, &text_bytes, &reliable, &valid_prefix);
  // Confidence: the share of the text in the top language, nothing when the
  // detector does not call its answer reliable.
  const double confidence = reliable ? percent3[0] / 100.0 : 0.0;
  // Both tests are needed: the language may be unknown, or named with too small a share of the
  // text.
  if (language == CLD2::UNKNOWN_LANGUAGE || confidence < kMinConfidence) return std::nullopt;
  for (const auto& entry : kDetectedCodes) {
    // The code views a string literal, so it stays valid after `text` is gone.
    if (entry.language == language) return entry.code;
  }
  // CLD2 knows more languages than the table, so a confident answer can still end here.
  return std::nullopt;
}

}  // namespace tovu::translate
