#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tts/text_tokenizer.h"

namespace tovu::tts {

// Most tokens one chunk of speech is built from, counted per sentence.
inline constexpr size_t kMaxChunkTokens = 50;
// Words per group when a sentence alone is over the limit.
inline constexpr size_t kLongSentenceGroupWords = 35;

// The chunks a text is spoken in, in order: the prepared text is cut into
// sentences after ".", "!", "?", ";" and ":"; neighbouring sentences share a
// chunk while their token counts add up to at most kMaxChunkTokens; a
// sentence over that limit is spoken alone in groups of words, a group still
// over it in two halves. A sentence or group the tokenizer cannot count is
// taken as just at the limit. No chunk is empty.
std::vector<std::string> split_into_chunks(std::string_view text, const TextTokenizer& tokenizer);

}  // namespace tovu::tts
