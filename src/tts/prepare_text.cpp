/*
 * Rewrites a text into the form that is spoken. Pause markup is blanked and the ends trimmed
 * first, so that a text of markup alone counts as blank. Line breaks and double spaces are then
 * reduced, the words counted, and the first and last characters adjusted. The indent goes on last,
 * because earlier it would hide the first character and be open to the space reduction.
 */
#include "tts/prepare_text.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "common/text.h"
#include "tts/words.h"

namespace tovu::tts {
namespace {

// Takes [pause:2s] and [pause:1.5s]; a number needs digits on both sides of its point, and the
// unit is required.
constexpr char kPausePattern[] = R"(\[pause:(\d+(?:\.\d+)?)(ms|s)\])";
constexpr size_t kShortTextWords = 5;
constexpr std::string_view kShortTextIndent = "        ";

// Compiled on first use, once per process (static initialisation is
// thread-safe), and kept for the process; matching only reads it.
const pcre2_code* pause_regex() {
  static const pcre2_code* const code = [] {
    int error = 0;
    PCRE2_SIZE offset = 0;
    // UCP makes \d match every Unicode decimal digit.
    pcre2_code* compiled =
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kPausePattern), PCRE2_ZERO_TERMINATED,
                      PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
    if (!compiled) {
      std::fprintf(stderr, "pause pattern does not compile (error %d)\n", error);
      std::abort();
    }
    return compiled;
  }();
  return code;
}

struct MatchDataFree {
  void operator()(pcre2_match_data* m) const { pcre2_match_data_free(m); }
};

// Every pause markup replaced by one space; the text itself when there is none.
std::string replace_pauses(std::string text) {
  const pcre2_code* code = pause_regex();
  std::unique_ptr<pcre2_match_data, MatchDataFree> match(
      pcre2_match_data_create_from_pattern(code, nullptr));
  const auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  std::string out;
  size_t copied = 0;
  // The pattern cannot match an empty text, so each match moves on.
  while (pcre2_match(code, subject, text.size(), copied, PCRE2_NO_UTF_CHECK, match.get(), nullptr) >
         0) {
    const PCRE2_SIZE* span = pcre2_get_ovector_pointer(match.get());
    // For "a[pause:1s]b" the match spans 1 to 11: "a" and a space are written, copied becomes 11,
    // and the "b" follows after the loop.
    out.append(text, copied, span[0] - copied);
    out += ' ';
    copied = span[1];
  }
  if (copied == 0) return text;
  out.append(text, copied);
  return out;
}

// Hits are taken from left to right without overlapping, and replacements are not searched again:
// five spaces become three when pairs are replaced by one. The searched text must not be empty, or
// the position would never advance.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  for (size_t hit; (hit = text.find(from, pos)) != std::string_view::npos;
       pos = hit + from.size()) {
    out.append(text, pos, hit - pos);
    out += to;
  }
  out.append(text, pos);
  return out;
}

// The full upper-case mapping of one character ("ß" gives "SS").
std::string upper_case(char32_t c) {
  // Two units, since a character above U+FFFF is a surrogate pair in UTF-16.
  UChar source[2];
  int32_t source_length = 0;
  U16_APPEND_UNSAFE(source, source_length, static_cast<UChar32>(c));
  UChar upper[16];
  UErrorCode status = U_ZERO_ERROR;
  // The empty locale is ICU's root locale, so the mapping does not vary with the system's
  // language. On failure the character is kept as it was.
  const int32_t length = u_strToUpper(upper, 16, source, source_length, "", &status);
  std::string out;
  if (U_FAILURE(status)) {
    append_utf8(out, c);
    return out;
  }
  for (int32_t i = 0; i < length;) {
    UChar32 u;
    U16_NEXT_UNSAFE(upper, i, u);
    append_utf8(out, static_cast<char32_t>(u));
  }
  return out;
}

bool is_alphanumeric(char32_t c) {
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

// Steps back over UTF-8 continuation bytes (10xxxxxx) to the lead byte. The text must not be
// empty, or the start index would wrap round.
char32_t last_code_point(std::string_view text) {
  size_t start = text.size() - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  return next_code_point(text, start);
}

}  // namespace

std::string prepare_text(std::string_view input) {
  // Repairing invalid UTF-8 has to come first, because the matcher is told to skip its own check.
  std::string text = replace_pauses(is_valid_utf8(input) ? std::string(input) : utf8_lossy(input));
  text = std::string(trim_white_space(text));
  if (text.empty()) return ".";

  // A "\r\n" turns into two spaces here and into one in the next step.
  text = replace_all(replace_all(text, "\r", " "), "\n", " ");
  // One pass: longer runs of spaces are only shortened.
  text = replace_all(text, "  ", " ");
  const size_t words = count_words(text);

  size_t after_first = 0;
  const char32_t first = next_code_point(text, after_first);
  if (!u_hasBinaryProperty(static_cast<UChar32>(first), UCHAR_UPPERCASE)) {
    // after_first is the byte offset of the second character, so the replacement may be longer
    // than what it replaces, as when "ß" becomes "SS".
    text = upper_case(first) + text.substr(after_first);
  }
  if (is_alphanumeric(last_code_point(text))) text += '.';
  // Four words are indented, five are not; the count was taken before the full stop was added.
  if (words < kShortTextWords) text.insert(0, kShortTextIndent);
  return text;
}

}  // namespace tovu::tts
