#pragma once

#include <string>
#include <vector>

#include "pipeline/utterance.h"

namespace tovu::pipeline {

// One word as the speech engine recognised it, times in seconds.
struct Word {
  std::string w;
  double start;
  double end;

  bool operator==(const Word&) const = default;
};

// Joins words into lines: a word starting less than 0.6 s after the current
// line's end (or overlapping it) joins that line; a longer gap, or one that is
// not a number, starts a new line.
std::vector<Utterance> words_to_utterances(const std::vector<Word>& words);

}  // namespace tovu::pipeline
