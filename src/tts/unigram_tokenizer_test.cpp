/*
 * Checks the Unigram tokenizer in two ways: against ids from a separate SentencePiece binding, and
 * against pieces written out by hand. One helper builds a tokenizer from a model file, another
 * turns encoded ids back into piece texts so that failures can be read, and a third runs a Python
 * script over the same model and texts. The hand-written cases cover what the comparison leaves
 * out: the marker rules, special piece texts, scoring, invalid UTF-8 and a refused vocabulary.
 */
#include "tts/unigram_tokenizer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testing/read_file.h"
#include "testing/temp_dir.h"
#include "tts/sentencepiece_model.h"

namespace tovu::tts {
namespace {

// TOVU_TEST_DATA_DIR has to expand to a string literal, because it is joined to the file name as
// adjacent literals.
const std::string kBytesModel = TOVU_TEST_DATA_DIR "/tiny_bytes.model";
const std::string kPlainModel = TOVU_TEST_DATA_DIR "/tiny_plain.model";

UnigramTokenizer load(const std::string& path) {
  Result<SentencePieceVocab> vocab = read_sentencepiece_model(testing::read_file(path));
  // EXPECT and not ASSERT, since ASSERT expands to a bare return and does not compile in a
  // function that returns a value.
  EXPECT_TRUE(vocab);
  Result<UnigramTokenizer> tokenizer = UnigramTokenizer::build(std::move(vocab).value());
  EXPECT_TRUE(tokenizer);
  return std::move(tokenizer).value();
}

std::vector<std::string> pieces(const UnigramTokenizer& tokenizer, std::string_view text) {
  Result<std::vector<uint32_t>> ids = tokenizer.encode(text);
  EXPECT_TRUE(ids);
  std::vector<std::string> out;
  for (uint32_t id : *ids) out.push_back(tokenizer.piece(id));
  return out;
}

// The ids Debian's SentencePiece binding gives for each text.
std::vector<std::vector<uint32_t>> reference_ids(const std::string& model,
                                                 const std::vector<std::string>& texts) {
  testing::TempDir dir;
  const std::string list = (dir.path() / "texts.hex").string();
  {
    // The inner scope closes the file, and so flushes it, before the script is started on it.
    std::ofstream out(list);
    for (const std::string& text : texts) {
      // Hex keeps one text on one line even when the text holds a newline, and an empty text
      // becomes an empty line. The loop variable is unsigned so that both indexes stay within 0 to
      // 15: the byte E2 is written as "e2".
      for (unsigned char c : text) out << "0123456789abcdef"[c >> 4] << "0123456789abcdef"[c & 15];
      out << '\n';
    }
  }
  const std::string command = "/usr/bin/python3 '" TOVU_TEST_DATA_DIR "/encode_reference.py' '" +
                              model + "' '" + list + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string output;
  char buffer[4096];
  // A failed popen() skips the loop and is reported by the check on `pipe` below.
  for (size_t n; pipe && (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
    output.append(buffer, n);
  }
  EXPECT_TRUE(pipe && ::pclose(pipe) == 0) << command;
  std::vector<std::vector<uint32_t>> ids;
  std::istringstream lines(output);
  // Each output line becomes one entry, an empty line included, so that the entries stay in step
  // with the texts.
  for (std::string line; std::getline(lines, line);) {
    std::istringstream numbers(line);
    ids.emplace_back();
    for (uint32_t id; numbers >> id;) ids.back().push_back(id);
  }
  return ids;
}

TEST(UnigramTokenizer, AgreesWithTheReferenceOnPlainText) {
  const std::vector<std::string> texts = {
      "Hello there.",
      "Thank you very much for coming today.",
      "The quick brown fox jumps over the lazy dog, and then it runs away!",
      "hello world",
      "a  b ",
      "trailing spaces   ",
      "tab\there",
      "line\nnext\r\nline",
      "",
      ".",
      "Hola, \xC2\xBF"
      "c\xC3\xB3mo est\xC3\xA1s? Muy bien, gracias.",
      "Il fait tr\xC3\xA8s beau aujourd'hui, n'est-ce pas ?",
      "Es geht mir gut, danke sch\xC3\xB6n.",
      "We counted 3 apples, 12 pears and 1.5 kilograms.",
      "She said: wait... what? Really; that's it.",
      // Characters no piece covers, alone and in runs.
      "\xE6\x97\xA5\xE6\x9C\xAC",
      "q\xE2\x82\xAC\xE2\x82\xAC"
      "x",
      "\xCE\xA9mega \xF0\x9F\x8E\x89 party",
      "ZZZ QQQ jjj",
      "12345 67890",
  };
  for (const std::string& model : {kBytesModel, kPlainModel}) {
    const UnigramTokenizer tokenizer = load(model);
    const std::vector<std::vector<uint32_t>> expected = reference_ids(model, texts);
    // Stops here on a count that differs, because the loop below indexes `expected` by text.
    ASSERT_EQ(expected.size(), texts.size()) << model;
    for (size_t i = 0; i < texts.size(); ++i) {
      Result<std::vector<uint32_t>> ids = tokenizer.encode(texts[i]);
      ASSERT_TRUE(ids);
      EXPECT_EQ(*ids, expected[i]) << model << ": \"" << texts[i] << "\"";
    }
  }
}

// Where our rules and the reference's differ.
TEST(UnigramTokenizer, NoMarkerIsAddedBeforeALeadingSpaceOrMarker) {
  const UnigramTokenizer tokenizer = load(kBytesModel);
  const std::vector<std::string> hello = {"\xE2\x96\x81", "h", "e", "l", "l", "o"};
  // The leading space itself becomes the marker, so this gives the same marked text as plain
  // "hello".
  EXPECT_EQ(pieces(tokenizer, " hello"), hello);
  EXPECT_EQ(pieces(tokenizer, "\xE2\x96\x81hello"), hello);
  EXPECT_EQ(pieces(tokenizer, "hello"), hello);
  const std::vector<std::string> two = {"\xE2\x96\x81", "\xE2\x96\x81t", "w", "o"};
  // Two spaces give two markers. The first stands alone and the second joins the "t" as one piece.
  EXPECT_EQ(pieces(tokenizer, "  two"), two);
  // Short prepared texts are indented by eight spaces: eight markers, not nine.
  std::vector<std::string> indented(8, "\xE2\x96\x81");
  indented.insert(indented.end(), {"H", "i", "."});
  EXPECT_EQ(pieces(tokenizer, "        Hi."), indented);
}

TEST(UnigramTokenizer, SpecialPieceTextsInTheTextAreThosePieces) {
  const UnigramTokenizer bytes = load(kBytesModel);
  const std::string marker = "\xE2\x96\x81";
  // build() puts each piece text into the trie whatever its role, so a special piece spelled out
  // in the input matches like ordinary text. The marker comes first because the input begins with
  // neither a space nor a marker.
  EXPECT_EQ(pieces(bytes, "<s>"), (std::vector<std::string>{marker, "<s>"}));
  EXPECT_EQ(pieces(bytes, "<unk>"), (std::vector<std::string>{marker, "<unk>"}));
  EXPECT_EQ(pieces(bytes, "<0x41>"), (std::vector<std::string>{marker, "<0x41>"}));
  const UnigramTokenizer plain = load(kPlainModel);
  EXPECT_EQ(pieces(plain, "</s>"), (std::vector<std::string>{marker, "</s>"}));
}

TEST(UnigramTokenizer, SegmentsByHighestTotalScore) {
  // Ids are positions in this list, and the last 0 names "<unk>" as the unknown piece. The lowest
  // score is -2.5, so an uncovered character scores -12.5.
  Result<UnigramTokenizer> tokenizer = UnigramTokenizer::build({{{"<unk>", 0},
                                                                 {"\xE2\x96\x81", -1},
                                                                 {"a", -2},
                                                                 {"b", -2},
                                                                 {"ab", -1.5},
                                                                 {"\xE2\x96\x81"
                                                                  "a",
                                                                  -2.5},
                                                                 {"<0xE2>", 0},
                                                                 {"<0x82>", 0}},
                                                                0});
  ASSERT_TRUE(tokenizer);
  const std::string marker = "\xE2\x96\x81";
  // Marker and "ab" sum to -1 - 1.5 = -2.5, which beats the marked "a" and "b" at -4.5.
  EXPECT_EQ(pieces(*tokenizer, "ab"), (std::vector<std::string>{marker, "ab"}));
  // The marked "a", a marker and "b" sum to -5.5, against -6 when the first marker and "a" are
  // separate pieces.
  EXPECT_EQ(pieces(*tokenizer, "a b"), (std::vector<std::string>{marker + "a", marker, "b"}));
  // A run of uncovered characters is spelled in byte pieces only when every
  // byte has one; "\xE2\x82\xAC" lacks <0xAC>, so the run is one unknown piece.
  EXPECT_EQ(pieces(*tokenizer,
                   "a\xE2\x82\xAC\xE2\x82\xAC"
                   "b"),
            (std::vector<std::string>{marker + "a", "<unk>", "b"}));
}

TEST(UnigramTokenizer, InvalidUtf8IsReadAsReplacementCharacters) {
  const UnigramTokenizer tokenizer = load(kBytesModel);
  // The byte FF cannot occur in valid UTF-8, so this text is converted first, while the one below,
  // with U+FFFD written out, is used as it is. The literals are split so that "b" is not read as
  // another hex digit of the escape.
  Result<std::vector<uint32_t>> invalid = tokenizer.encode(
      "a\xFF"
      "b");
  Result<std::vector<uint32_t>> replaced = tokenizer.encode(
      "a\xEF\xBF\xBD"
      "b");
  ASSERT_TRUE(invalid && replaced);
  EXPECT_EQ(*invalid, *replaced);
}

TEST(UnigramTokenizer, RefusesAnUnknownIdOutsideTheVocabulary) {
  // Two pieces have the ids 0 and 1, so 2 is the first id that must be refused.
  Result<UnigramTokenizer> tokenizer = UnigramTokenizer::build({{{"a", -1}, {"b", -1}}, 2});
  ASSERT_FALSE(tokenizer);
  EXPECT_EQ(tokenizer.error().chain_text(),
            "Failed to create unigram model: unknown piece id 2 is outside the 2 pieces");
}

}  // namespace
}  // namespace tovu::tts
