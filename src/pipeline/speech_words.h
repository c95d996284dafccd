#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json_reader.h"
#include "pipeline/utterance.h"

namespace tovu::pipeline {

// One word as the speech engine recognised it, times in seconds.
struct Word {
  std::string w;
  double start;
  double end;

  bool operator==(const Word&) const = default;
};

// The spoken words of the engine's result: a JSON array of documents (each an
// object with "words" or an array holding that list), of which the first is
// used. Markers ("<sil>") and blank words are left out.
Result<std::vector<Word>> parse_speech_json(std::string_view text);

// A JSON array of words, each an object with "w", "start" and "end" or an
// array [w, start, end].
Result<std::vector<Word>, JsonError> read_word_list(JsonReader& reader);

// Joins words into lines: a word starting less than 0.6 s after the current
// line's end (or overlapping it) joins that line; a longer gap, or one that is
// not a number, starts a new line.
std::vector<Utterance> words_to_utterances(const std::vector<Word>& words);

}  // namespace tovu::pipeline
