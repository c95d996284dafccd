/*
 * Pins down the work files' format from both sides: the exact bytes written, and what the parsers
 * accept or refuse, with the full error text. Most tests work on strings in memory; the last one
 * goes through real files. Positions in the messages are part of the contract, so a change in the
 * order in which the parsers consume or check input can break a test even when the same input is
 * still refused.
 */
#include "pipeline/work_files.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "common/atomic_file.h"
#include "testing/read_file.h"
#include "testing/temp_dir.h"

namespace tovu::pipeline {
namespace {

namespace fs = std::filesystem;
using testing::read_file;

TEST(WorkFiles, UtterancesJsonBytes) {
  // The text ends at the closing bracket, with no newline after it.
  EXPECT_EQ(
      utterances_json({{0.48, 2.4, "Hello there"}}),
      "[\n  {\n    \"start\": 0.48,\n    \"end\": 2.4,\n    \"text\": \"Hello there\"\n  }\n]");
  EXPECT_EQ(utterances_json({}), "[]");
  EXPECT_EQ(utterances_json({{3.0, 12.5, "a\"b\tc"}, {1e-7, std::nan(""), "Grüße\x01"}}),
            "[\n"
            "  {\n    \"start\": 3.0,\n    \"end\": 12.5,\n    \"text\": \"a\\\"b\\tc\"\n  },\n"
            "  {\n    \"start\": 1e-7,\n    \"end\": null,\n    \"text\": \"Grüße\\u0001\"\n  }\n"
            "]");
}

TEST(WorkFiles, TranslationsJsonBytes) {
  EXPECT_EQ(translations_json({"Hola", std::nullopt, ""}), "[\n  \"Hola\",\n  null,\n  \"\"\n]");
  EXPECT_EQ(translations_json({}), "[]");
}

TEST(WorkFiles, UtterancesReadBackInBothForms) {
  // Times are compared exactly, so even 1e300 must be printed with enough digits to parse back to
  // the same double.
  std::vector<Utterance> utterances = {{0.48, 2.4, "Hello there"}, {3.0, 1e300, "a\"b\tc Grüße"}};
  auto again = parse_utterances_json(utterances_json(utterances));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, utterances);

  const std::vector<Utterance> one = {{0.5, 1.0, "hi"}};
  for (std::string_view text : {
           R"([[0.5, 1.0, "hi"]])",
           R"([{"text": "hi", "end": 1, "start": 0.5, "speaker": 2}])",
           " \t\r\n[ { \"start\" : 5e-1 , \"end\" : 1 , \"text\" : \"h\\u0069\" } ] \n",
       }) {
    auto read = parse_utterances_json(text);
    ASSERT_TRUE(read) << text << ": " << read.error().text();
    EXPECT_EQ(*read, one) << text;
  }
  auto empty = parse_utterances_json("[]");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(WorkFiles, MalformedUtterancesGiveTheReadersTexts) {
  std::pair<std::string, std::string> cases[] = {
      {R"([{"start": 0.5, "end": 1.0}])", "missing field `text` at line 1 column 27"},
      {R"([{"end": 1.0, "text": "x"}])", "missing field `start` at line 1 column 26"},
      {R"([{"start": 0.5, "start": 1.0}])", "duplicate field `start` at line 1 column 23"},
      {R"([[0.5, 1.0]])",
       "invalid length 2, expected struct Utterance with 3 elements at line 1 column 11"},
      {R"([[]])", "invalid length 0, expected struct Utterance with 3 elements at line 1 column 3"},
      {R"([[0.5, 1.0, "x", 4]])", "trailing characters at line 1 column 18"},
      {R"([5])", "invalid type: integer `5`, expected struct Utterance at line 1 column 2"},
      {R"({"start": 0.5})", "invalid type: map, expected a sequence at line 1 column 0"},
      {R"([{"start": "0.5", "end": 1, "text": "x"}])",
       "invalid type: string \"0.5\", expected f64 at line 1 column 16"},
      {R"([{"start": 0.5, "end": 1, "text": 7}])",
       "invalid type: integer `7`, expected a string at line 1 column 35"},
      {"[] x", "trailing characters at line 1 column 4"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[\n  {\n    \"start\": 0.48,\n    \"end\": 2.4\n  }\n]",
       "missing field `text` at line 5 column 3"},
  };
  for (const auto& [text, message] : cases) {
    auto read = parse_utterances_json(text);
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error().text(), message) << text;
  }
}

TEST(WorkFiles, TranslationsReadBack) {
  // A null next to an empty string shows that the two stay distinct on the way back.
  const Translations slots = {"Hola", std::nullopt, "", "a\"b\\c"};
  const std::string text = translations_json(slots);
  JsonReader reader(text);
  auto read = read_translations_json(reader);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, slots);

  // "[nul]" fails at column 5, where the bracket stands in place of the last letter of null. The
  // unclosed list fails at column 4, the last character there is.
  std::pair<std::string, std::string> cases[] = {
      {"[\"a\", 5]", "invalid type: integer `5`, expected a string at line 1 column 7"},
      {"[nul]", "expected ident at line 1 column 5"},
      {"[\"a\"] [", "trailing characters at line 1 column 7"},
      {"[\"a\"", "EOF while parsing a list at line 1 column 4"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{}", "invalid type: map, expected a sequence at line 1 column 0"},
  };
  for (const auto& [text, message] : cases) {
    JsonReader bad(text);
    auto r = read_translations_json(bad);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().text(), message) << text;
  }
}

// A malformed work file stops the read with the reader's text and position and
// is left exactly as it was.
TEST(WorkFiles, FilesReadBackOrFailWithoutChange) {
  testing::TempDir dir;
  fs::path utterances = dir.path() / "utterances.json";
  fs::path translations = dir.path() / "translations_es.json";
  ASSERT_TRUE(write_file_atomic(utterances, utterances_json({{0.48, 2.4, "Hello there"}})));
  ASSERT_TRUE(write_file_atomic(translations, translations_json({"Hola", std::nullopt})));
  auto u = read_utterances_file(utterances);
  ASSERT_TRUE(u);
  EXPECT_EQ(*u, (std::vector<Utterance>{{0.48, 2.4, "Hello there"}}));
  auto t = read_translations_file(translations);
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, (Translations{"Hola", std::nullopt}));

  const std::string bad = "[\n  {\"start\": 1, \"end\": 2}\n]";
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before it is read.
  std::ofstream(utterances, std::ios::binary) << bad;
  auto failed = read_utterances_file(utterances);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().chain_text(), "missing field `text` at line 2 column 24");
  EXPECT_EQ(read_file(utterances), bad);

  // Byte 0xFF cannot occur in UTF-8. The message below has no line or column, unlike those for
  // malformed JSON.
  std::ofstream(translations, std::ios::binary) << "[\"\xFF\"]";
  auto invalid = read_translations_file(translations);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().chain_text(), "stream did not contain valid UTF-8");

  // An absent file gives the system's error rather than an empty list.
  auto missing = read_utterances_file(dir.path() / "none.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().chain_text(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace tovu::pipeline
