/*
 * Pins down how speech recognition output becomes words and how words become lines. The grouping
 * tests feed word lists straight to words_to_utterances and compare text, start and end exactly.
 * The parsing tests give raw JSON to parse_speech_json and check the words kept, the equality of
 * object and array notation, and the text of failures. One parsing test also passes its empty
 * result on to the grouping step, so a result without words has to yield no lines instead of an
 * error.
 */
#include "pipeline/speech_words.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tovu::pipeline {
namespace {

using Words = std::vector<Word>;
using Lines = std::vector<Utterance>;

TEST(WordsToUtterances, GroupsByTheGapBeforeEachWord) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    Words words;
    Lines lines;
  };
  // The gap is a word's start minus the end of the word before it, and 0.6 or more starts a new
  // line. In the first case with words, 0.5 - 0.4 joins and 1.6 - 0.9 = 0.7 splits. The two
  // boundary cases end the first word at 0.0, so the subtraction is exact and rounding cannot blur
  // 0.6 against 0.5999.
  const Case cases[] = {
      {"none", {}, {}},
      {"gap of 0.7 splits",
       {{"Hello", 0.0, 0.4}, {"there", 0.5, 0.9}, {"Next", 1.6, 2.0}},
       {{0.0, 0.9, "Hello there"}, {1.6, 2.0, "Next"}}},
      {"exactly 0.6 splits",
       {{"a", 0.0, 0.0}, {"b", 0.6, 0.8}},
       {{0.0, 0.0, "a"}, {0.6, 0.8, "b"}}},
      {"0.5999 joins", {{"a", 0.0, 0.0}, {"b", 0.5999, 0.8}}, {{0.0, 0.8, "a b"}}},
      // An overlapping word joins, and its end becomes the line's end even
      // when that is earlier.
      {"overlap joins", {{"a", 1.0, 3.0}, {"b", 1.5, 2.0}}, {{1.0, 2.0, "a b"}}},
      {"blanks around a word go", {{"so", 0.0, 0.2}, {" ok\t", 0.3, 0.5}}, {{0.0, 0.5, "so ok"}}},
      {"a gap that is no number splits",
       {{"a", 0.0, nan}, {"b", 0.1, 0.2}},
       {{0.0, nan, "a"}, {0.1, 0.2, "b"}}},
  };
  for (const Case& c : cases) {
    const Lines got = words_to_utterances(c.words);
    // A count mismatch ends the test here, because the loop below indexes both lists by the size
    // of got.
    ASSERT_EQ(got.size(), c.lines.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].text, c.lines[i].text) << c.name;
      EXPECT_EQ(got[i].start, c.lines[i].start) << c.name;
      // NaN is unequal to itself, so EXPECT_EQ would fail even on the right result.
      if (std::isnan(c.lines[i].end))
        EXPECT_TRUE(std::isnan(got[i].end)) << c.name;
      else
        EXPECT_EQ(got[i].end, c.lines[i].end) << c.name;
    }
  }
}

TEST(ParseSpeechJson, TakesTheFirstDocumentsSpokenWords) {
  // The outer array holds documents; the empty second one must neither add to the first one's
  // words nor clear them.
  auto two = parse_speech_json(R"([{"words":[{"w":"Hi","start":0.1,"end":0.3}]},{"words":[]}])");
  ASSERT_TRUE(two) << two.error().chain_text();
  EXPECT_EQ(*two, (Words{{"Hi", 0.1, 0.3}}));

  auto none = parse_speech_json(R"([{"words":[]}])");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(words_to_utterances(*none).empty());

  // Markers and blank words go; kept words keep their blanks until grouping.
  auto marked = parse_speech_json(R"([{"words":[
      {"w":"<sil>","start":0,"end":0.2}, {"w":" <s>","start":0,"end":0},
      {"w":" \t","start":0.2,"end":0.3}, {"w":"\u00a0ok ","start":0.3,"end":0.5},
      {"w":"a<b","start":0.6,"end":0.7}]}])");
  ASSERT_TRUE(marked) << marked.error().chain_text();
  EXPECT_EQ(*marked, (Words{{"\u00a0ok ", 0.3, 0.5}, {"a<b", 0.6, 0.7}}));
}

TEST(ParseSpeechJson, ArrayFormsEqualObjectForms) {
  auto objects = parse_speech_json(
      R"([{"lang":"en","words":[{"end":0.4,"w":"Hello","start":0,"conf":1},
                                 {"w":"there","start":5e-1,"end":9E-1}]}])");
  // A struct may also be written as an array of its fields in order, so the brackets nest as
  // documents, document, words, word.
  auto arrays = parse_speech_json(R"( [ [ [ ["Hello", 0, 0.4], ["there", 0.5, 0.9] ] ] ] )");
  ASSERT_TRUE(objects) << objects.error().chain_text();
  ASSERT_TRUE(arrays) << arrays.error().chain_text();
  EXPECT_EQ(*objects, *arrays);
  EXPECT_EQ(*arrays, (Words{{"Hello", 0.0, 0.4}, {"there", 0.5, 0.9}}));
}

TEST(ParseSpeechJson, FailureTexts) {
  auto empty = parse_speech_json("[]");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().chain_text(), "empty parakeet result");

  auto missing = parse_speech_json("[{}]");
  ASSERT_FALSE(missing);
  // Column 3 is the closing brace, the point where the reader learns that no more fields will
  // come.
  EXPECT_EQ(missing.error().chain_text(),
            "parakeet JSON: missing field `words` at line 1 column 3");
  EXPECT_EQ(missing.error().plain_text(), "parakeet JSON");

  // Each failure is the reader's message with its position after it.
  struct Case {
    const char* json;
    const char* message;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value"},
      {"{}", "invalid type: map, expected a sequence"},
      {"[{\"words\":[]}] x", "trailing characters"},
      {"[5]", "invalid type: integer `5`, expected struct Doc"},
      {"[[]]", "invalid length 0, expected struct Doc with 1 element"},
      {"[[[], []]]", "trailing characters"},
      {"[{\"words\":[], \"words\":[]}]", "duplicate field `words`"},
      {"[{\"words\":{}}]", "invalid type: map, expected a sequence"},
      {"[[[\"w\"]]]", "invalid type: string \"w\", expected struct Word"},
      {"[[[[\"a\", 1]]]]", "invalid length 2, expected struct Word with 3 elements"},
      {"[[[[]]]]", "invalid length 0, expected struct Word with 3 elements"},
      {"[[[[\"a\", 1, 2, 3]]]]", "trailing characters"},
      {"[[[{\"w\":\"a\",\"start\":1}]]]", "missing field `end`"},
      {"[[[{\"start\":1,\"end\":2}]]]", "missing field `w`"},
      {"[[[{\"w\":\"a\",\"start\":1,\"start\":1,\"end\":2}]]]", "duplicate field `start`"},
      {"[[[{\"w\":5,\"start\":1,\"end\":2}]]]", "invalid type: integer `5`, expected a string"},
      {"[[[[\"a\", \"1\", 2]]]]", "invalid type: string \"1\", expected f64"},
  };
  for (const Case& c : cases) {
    auto r = parse_speech_json(c.json);
    ASSERT_FALSE(r) << c.json;
    // rfind with position 0 can match only at the very beginning, so this is a prefix test. The
    // line and column numbers that follow are left unchecked.
    EXPECT_EQ(
        r.error().chain_text().rfind(std::string("parakeet JSON: ") + c.message + " at line ", 0),
        0u)
        << c.json << " -> " << r.error().chain_text();
  }
}

}  // namespace
}  // namespace tovu::pipeline
