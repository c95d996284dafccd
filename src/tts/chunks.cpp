/*
 * Splits a text into pieces that are spoken one at a time. The text is prepared once, cut into
 * views at sentence marks, and the views are packed greedily in order. A sentence that is too long
 * alone takes a separate path through word groups. The views point into the prepared string, so it
 * has to outlive the packing loop.
 */
#include "tts/chunks.h"

#include <algorithm>

#include "common/text.h"
#include "tts/prepare_text.h"
#include "tts/words.h"

namespace tovu::tts {
namespace {

bool ends_sentence(char c) { return c == '.' || c == '!' || c == '?' || c == ';' || c == ':'; }

// Pieces cut after every sentence mark, trimmed; empty pieces dropped.
std::vector<std::string_view> split_sentences(std::string_view text) {
  std::vector<std::string_view> sentences;
  size_t start = 0;
  // The start moves on even when the piece is blank, so a dropped piece is never glued to the next
  // one.
  auto add = [&](size_t end) {
    const std::string_view piece = trim_white_space(text.substr(start, end - start));
    if (!piece.empty()) sentences.push_back(piece);
    start = end;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    if (ends_sentence(text[i])) add(i + 1);
  }
  add(text.size());
  return sentences;
}

// Token count; a text the tokenizer fails on counts as just at the limit.
size_t count_tokens(const TextTokenizer& tokenizer, std::string_view text) {
  Result<std::vector<uint32_t>> ids = tokenizer.encode(text);
  // At 50 a text still passes the limit and is not cut, yet any neighbour of one token or more no
  // longer fits beside it.
  return ids ? ids->size() : kMaxChunkTokens;
}

std::string join_words(const std::vector<std::string_view>& words, size_t begin, size_t end) {
  std::string out;
  for (size_t i = begin; i < end; ++i) {
    if (i > begin) out += ' ';
    out += words[i];
  }
  return out;
}

// A sentence over the limit, cut into word groups, each group over the limit
// halved. A half without words is left out rather than spoken.
void append_long_sentence(std::string_view sentence, const TextTokenizer& tokenizer,
                          std::vector<std::string>& chunks) {
  const std::vector<std::string_view> words = split_words(sentence);
  for (size_t begin = 0; begin < words.size();) {
    const size_t end = begin + std::min(kLongSentenceGroupWords, words.size() - begin);
    std::string group = join_words(words, begin, end);
    if (count_tokens(tokenizer, group) <= kMaxChunkTokens) {
      chunks.push_back(std::move(group));
    } else {
      // For 35 words the halves have 17 and 18. For a single word the middle equals the begin, so
      // the first half would be empty. The halves are not counted again.
      const size_t middle = begin + (end - begin) / 2;
      if (middle > begin) chunks.push_back(join_words(words, begin, middle));
      chunks.push_back(join_words(words, middle, end));
    }
    begin = end;
  }
}

}  // namespace

std::vector<std::string> split_into_chunks(std::string_view text, const TextTokenizer& tokenizer) {
  const std::string prepared = prepare_text(text);
  std::vector<std::string> chunks;
  std::string current;
  size_t current_tokens = 0;
  for (std::string_view sentence : split_sentences(prepared)) {
    const size_t n = count_tokens(tokenizer, sentence);
    if (n > kMaxChunkTokens) {
      // The pending chunk goes out first to keep the spoken order. The clear matters because a
      // moved-from string has no guaranteed content, and the next sentence tests for empty.
      if (!current.empty()) chunks.push_back(std::move(current));
      current.clear();
      current_tokens = 0;
      append_long_sentence(sentence, tokenizer, chunks);
    } else if (current.empty()) {
      current = sentence;
      current_tokens = n;
    } else if (current_tokens + n <= kMaxChunkTokens) {
      current += ' ';
      current += sentence;
      // The counts are added up and the joined text is not tokenized again.
      current_tokens += n;
    } else {
      chunks.push_back(std::move(current));
      current = sentence;
      current_tokens = n;
    }
  }
  if (!current.empty()) chunks.push_back(std::move(current));
  return chunks;
}

}  // namespace tovu::tts
