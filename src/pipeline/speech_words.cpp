/*
 * Turns the speech engine's JSON into timed lines of text in two separate steps. parse_speech_json
 * reads the documents through nested readers, one per level (documents, document, word list,
 * word), and filters the first document's words. words_to_utterances then groups words by the
 * silence between them. A reader that meets malformed input passes its error up, and
 * parse_speech_json adds the context naming the engine's JSON.
 */
#include "pipeline/speech_words.h"

#include <optional>

#include "common/text.h"

namespace tovu::pipeline {
namespace {

// Object keys may come in any order and unknown ones are skipped; in the array form the position
// alone decides the meaning.
Result<Word, JsonError> read_word(JsonReader& reader) {
  constexpr std::string_view kExpected = "struct Word";
  TOVU_ASSIGN(JsonToken token, reader.peek_value());
  if (token == JsonToken::kObject) {
    std::optional<std::string> w;
    std::optional<double> start, end;
    TOVU_TRY(reader.begin_object(kExpected));
    while (true) {
      TOVU_ASSIGN(std::optional<std::string> key, reader.next_key());
      if (!key) break;
      const std::string_view name = *key;
      if (name == "w") {
        if (w) return reader.close_object_with(json_duplicate_field("w"));
        TOVU_ASSIGN(w, reader.read_string());
      } else if (name == "start" || name == "end") {
        // Both times share this branch; the reference picks the slot the key names, so "end" after
        // "start" is no duplicate.
        std::optional<double>& time = name == "start" ? start : end;
        if (time) return reader.close_object_with(json_duplicate_field(name));
        TOVU_ASSIGN(time, reader.read_f64());
      } else {
        TOVU_TRY(reader.skip_value());
      }
    }
    // Checked in a fixed order, so an empty object reports "w" as missing whatever else is absent.
    if (!w) return reader.close_object_with(json_missing_field("w"));
    if (!start) return reader.close_object_with(json_missing_field("start"));
    if (!end) return reader.close_object_with(json_missing_field("end"));
    TOVU_TRY(reader.end_object());
    return Word{std::move(*w), *start, *end};
  }
  if (token == JsonToken::kArray) {
    constexpr std::string_view kLength = "struct Word with 3 elements";
    TOVU_TRY(reader.begin_array(kExpected));
    Word word{};
    TOVU_ASSIGN(bool more, reader.next_element());
    // The number passed is how many elements were read before the array ended: ["hi", 0.5] fails
    // below with length 2.
    if (!more) return reader.close_array_with(json_invalid_length(0, kLength));
    TOVU_ASSIGN(word.w, reader.read_string());
    TOVU_ASSIGN(more, reader.next_element());
    if (!more) return reader.close_array_with(json_invalid_length(1, kLength));
    TOVU_ASSIGN(word.start, reader.read_f64());
    TOVU_ASSIGN(more, reader.next_element());
    if (!more) return reader.close_array_with(json_invalid_length(2, kLength));
    TOVU_ASSIGN(word.end, reader.read_f64());
    TOVU_TRY(reader.end_array());
    return word;
  }
  return reader.invalid_type(kExpected);
}

// One document: {"words": [...]} or [[...]].
Result<std::vector<Word>, JsonError> read_doc(JsonReader& reader) {
  constexpr std::string_view kExpected = "struct Doc";
  TOVU_ASSIGN(JsonToken token, reader.peek_value());
  if (token == JsonToken::kObject) {
    // The optional tells a missing list from an empty one: {"words": []} gives no words, while {}
    // is an error.
    std::optional<std::vector<Word>> words;
    TOVU_TRY(reader.begin_object(kExpected));
    while (true) {
      TOVU_ASSIGN(std::optional<std::string> key, reader.next_key());
      if (!key) break;
      if (*key == "words") {
        if (words) return reader.close_object_with(json_duplicate_field("words"));
        TOVU_ASSIGN(words, read_word_list(reader));
      } else {
        TOVU_TRY(reader.skip_value());
      }
    }
    if (!words) return reader.close_object_with(json_missing_field("words"));
    TOVU_TRY(reader.end_object());
    return std::move(*words);
  }
  if (token == JsonToken::kArray) {
    TOVU_TRY(reader.begin_array(kExpected));
    TOVU_ASSIGN(bool more, reader.next_element());
    if (!more) return reader.close_array_with(json_invalid_length(0, "struct Doc with 1 element"));
    TOVU_ASSIGN(std::vector<Word> words, read_word_list(reader));
    TOVU_TRY(reader.end_array());
    return words;
  }
  return reader.invalid_type(kExpected);
}

// All documents; only the first one's words are kept.
Result<std::optional<std::vector<Word>>, JsonError> read_first_doc(std::string_view text) {
  JsonReader reader(text);
  std::optional<std::vector<Word>> first;
  TOVU_TRY(reader.begin_array());
  while (true) {
    TOVU_ASSIGN(bool more, reader.next_element());
    if (!more) break;
    TOVU_ASSIGN(std::vector<Word> words, read_doc(reader));
    // Later documents are still parsed in full, so a malformed second one fails the whole result
    // although its words would be dropped.
    if (!first) first = std::move(words);
  }
  TOVU_TRY(reader.end_array());
  TOVU_TRY(reader.finish());
  // Stays unset only when the outer array is empty, which the caller reports as an error.
  return first;
}

// Trimming comes first, so " <sil>" counts as a marker too, and the empty test must precede
// front().
bool is_spoken(const Word& word) {
  std::string_view t = trim_white_space(word.w);
  return !t.empty() && t.front() != '<';
}

}  // namespace

// An empty array gives an empty list; one bad word fails the whole list.
Result<std::vector<Word>, JsonError> read_word_list(JsonReader& reader) {
  std::vector<Word> words;
  TOVU_TRY(reader.begin_array());
  while (true) {
    TOVU_ASSIGN(bool more, reader.next_element());
    if (!more) break;
    TOVU_ASSIGN(Word word, read_word(reader));
    words.push_back(std::move(word));
  }
  TOVU_TRY(reader.end_array());
  return words;
}

Result<std::vector<Word>> parse_speech_json(std::string_view text) {
  auto docs = read_first_doc(text);
  if (!docs) return error_with_context("parakeet JSON", wrap_json_error(docs.error()));
  // "[]" ends here, but a first document without words passes and yields an empty list, which is a
  // success.
  if (!*docs) return error_from_message("empty parakeet result");
  std::vector<Word> spoken;
  for (Word& word : **docs) {
    if (is_spoken(word)) spoken.push_back(std::move(word));
  }
  return spoken;
}

// Expects blank words to be gone already, as one that joins a line would add a bare space. With a
// line ending at 1.0, a word starting at 1.5 joins it (gap 0.5), and one starting at 1.7 opens a
// new line.
std::vector<Utterance> words_to_utterances(const std::vector<Word>& words) {
  constexpr double kMaxGap = 0.6;
  std::vector<Utterance> lines;
  for (const Word& word : words) {
    std::string_view text = trim_white_space(word.w);
    // The empty test guards back() for the first word. A NaN gap compares false and so falls to
    // the new-line branch.
    if (!lines.empty() && word.start - lines.back().end < kMaxGap) {
      Utterance& line = lines.back();
      line.text += ' ';
      line.text += text;
      // The next gap is measured from this word's end, not from the line's start, so closely
      // spaced words can extend a line without limit.
      line.end = word.end;
    } else {
      lines.push_back({word.start, word.end, std::string(text)});
    }
  }
  return lines;
}

}  // namespace tovu::pipeline
