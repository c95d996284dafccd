/*
 * Splits text into words in one pass; the words are views into the caller's text, which must
 * outlive them.
 */
#include "tts/words.h"

#include "common/text.h"

namespace tovu::tts {

std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  size_t word_start = 0;
  bool in_word = false;
  for (size_t pos = 0; pos < text.size();) {
    // next_code_point() moves `pos` past the character, but a word ends where the space after it
    // begins.
    const size_t at = pos;
    const bool space = is_white_space(next_code_point(text, pos));
    if (space && in_word) words.push_back(text.substr(word_start, at - word_start));
    if (!space && !in_word) word_start = at;
    in_word = !space;
  }
  if (in_word) words.push_back(text.substr(word_start));
  return words;
}

size_t count_words(std::string_view text) { return split_words(text).size(); }

}  // namespace tovu::tts
