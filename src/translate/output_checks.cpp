/*
 * Decides whether a text needs a model at all, tidies what the model returns and judges whether
 * the result can stand as a translation. is_acceptable_translation expects the result of
 * clean_model_output, since markers, junk lines or quotes left in place would count towards the
 * length. The functions share no state and work on views into the caller's strings; the cleaned
 * output is copied out at the end.
 */
#include "translate/output_checks.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "common/text.h"

namespace tovu::translate {
namespace {

// What a model puts before its answer when it opens an empty thought channel.
constexpr std::string_view kThoughtMarker = "<|channel>thought\n<channel|>";

bool has_letter(std::string_view text) {
  for (size_t pos = 0; pos < text.size();) {
    if (u_hasBinaryProperty(static_cast<UChar32>(next_code_point(text, pos)), UCHAR_ALPHABETIC))
      return true;
  }
  return false;
}

bool is_ascii_punctuation(char c) {
  return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) ||
         (c >= 123 && c <= 126);
}

bool all_ascii_punctuation(std::string_view text) {
  return std::all_of(text.begin(), text.end(), is_ascii_punctuation);
}

bool contains(std::string_view text, char c) { return text.find(c) != std::string_view::npos; }

bool looks_like_email(std::string_view word) {
  // The search for '@' comes first, so an empty word stops there and front() is not reached.
  return contains(word, '@') && contains(word, '.') && word.front() != '@';
}

std::string_view trim_start(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  return text.substr(trimmed.data() - text.data());
}

// Web addresses, e-mail addresses and brace spans of the source, which a
// translation must keep byte for byte.
std::vector<std::string_view> protected_tokens(std::string_view source) {
  std::vector<std::string_view> tokens;
  for (std::string_view word : split_white_space(source)) {
    // Marks behind an address go one by one: with `).` at the end, the dot is removed first, then
    // the bracket. A word of such marks alone ends up empty, hence the empty() test below.
    while (!word.empty() && std::string_view(",.!);?]").find(word.back()) != std::string_view::npos)
      word.remove_suffix(1);
    if (word.starts_with("http://") || word.starts_with("https://") ||
        (!word.empty() && looks_like_email(word)))
      tokens.push_back(word);
  }
  for (size_t open = source.find('{'); open != std::string_view::npos;
       open = source.find('{', open)) {
    const size_t close = source.find('}', open);
    if (close == std::string_view::npos) break;
    // Spans do not nest: `{a{b}}` yields `{a{b}`, and the search resumes behind that first close.
    tokens.push_back(source.substr(open, close - open + 1));
    open = close + 1;
  }
  return tokens;
}

}  // namespace

bool is_untranslatable(std::string_view text) {
  const std::string_view t = trim_white_space(text);
  if (t.empty() || !has_letter(t)) return true;
  const auto words = split_white_space(t);
  if (words.size() != 1) return false;
  const std::string_view word = words.front();
  return word.starts_with("http://") || word.starts_with("https://") || word.starts_with("www.") ||
         looks_like_email(word);
}

std::string clean_model_output(std::string_view source, std::string_view raw) {
  std::string_view out = trim_white_space(raw);
  if (out.starts_with(kThoughtMarker)) out = trim_start(out.substr(kThoughtMarker.size()));

  const std::string_view s = trim_white_space(source);
  const std::string_view first = trim_white_space(s.substr(0, s.find('\n')));
  // A source that is itself a line of punctuation may be answered with one.
  if (first.empty() || !all_ascii_punctuation(first)) {
    // A line is examined only if a newline follows it, so the last line stays even when it is all
    // punctuation.
    for (size_t feed = out.find('\n'); feed != std::string_view::npos; feed = out.find('\n')) {
      const std::string_view line = trim_white_space(out.substr(0, feed));
      if (line.empty() || !all_ascii_punctuation(line)) break;
      out = trim_start(out.substr(feed + 1));
    }
  }

  out = trim_white_space(out);
  if (!s.empty() && (s.front() == '"' || s.back() == '"')) return std::string(out);
  while (!out.empty() && out.front() == '"') out.remove_prefix(1);
  while (!out.empty() && out.back() == '"') out.remove_suffix(1);
  // Removing the quotes can expose blanks that stood inside them.
  return std::string(trim_white_space(out));
}

bool is_acceptable_translation(std::string_view source, std::string_view output) {
  const std::string_view o = trim_white_space(output);
  if (o.empty()) return false;
  const uint64_t s = std::max<uint64_t>(1, count_code_points(source));
  const uint64_t n = count_code_points(o);
  // For 10 source characters the output may have 2 to 144: one gives 8 < 10, and 8 x 10 + 64 =
  // 144. The added 64 gives short sources room to grow.
  if (8 * n < s || n > 8 * s + 64) return false;
  for (std::string_view token : protected_tokens(source)) {
    if (o.find(token) == std::string_view::npos) return false;
  }
  return true;
}

uint64_t translation_token_budget(std::string_view text) {
  const uint64_t words = split_white_space(text).size();
  const uint64_t chars = count_code_points(text);
  // For `abc`, 4 x 1 + 64 = 68 is raised to 96; 3000 letters in one word give 4 x 1000 + 64 =
  // 4064, cut to 3072.
  return std::clamp<uint64_t>(4 * std::max(words, chars / 3) + 64, 96, 3072);
}

}  // namespace tovu::translate
