#include "pipeline/speech_words.h"

#include "common/text.h"

namespace tovu::pipeline {

std::vector<Utterance> words_to_utterances(const std::vector<Word>& words) {
  constexpr double kMaxGap = 0.6;
  std::vector<Utterance> lines;
  for (const Word& word : words) {
    std::string_view text = trim_white_space(word.w);
    if (!lines.empty() && word.start - lines.back().end < kMaxGap) {
      Utterance& line = lines.back();
      line.text += ' ';
      line.text += text;
      line.end = word.end;
    } else {
      lines.push_back({word.start, word.end, std::string(text)});
    }
  }
  return lines;
}

}  // namespace tovu::pipeline
