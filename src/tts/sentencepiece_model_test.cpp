#include "tts/sentencepiece_model.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "testing/read_file.h"

namespace tovu::tts {
namespace {

std::string varint(uint64_t v) {
  std::string out;
  do {
    out += static_cast<char>((v & 0x7F) | (v > 0x7F ? 0x80 : 0));
    v >>= 7;
  } while (v);
  return out;
}

std::string tag(uint64_t field, uint64_t wire) { return varint(field << 3 | wire); }

std::string bytes_field(uint64_t field, const std::string& content) {
  return tag(field, 2) + varint(content.size()) + content;
}

std::string score_field(float score) {
  std::string bytes(4, '\0');
  std::memcpy(bytes.data(), &score, 4);
  return tag(2, 5) + bytes;
}

std::string type_field(uint64_t type) { return tag(3, 0) + varint(type); }

// One piece message at the model's top level.
std::string piece(const std::string& fields) { return bytes_field(1, fields); }

std::string text_piece(const std::string& text, float score) {
  return piece(bytes_field(1, text) + score_field(score));
}

TEST(ReadSentencePieceModel, ReadsPiecesScoresAndUnknownId) {
  const std::string data = bytes_field(2, "trainer settings") + text_piece("<s>", 0) +
                           piece(bytes_field(1, "<unk>") + type_field(2)) +
                           text_piece("\xE2\x96\x81the", -1.5f) + bytes_field(3, "normalizer") +
                           piece(bytes_field(1, "a")) + tag(4, 0) + varint(7) + tag(5, 1) +
                           std::string(8, 'x') + tag(6, 5) + "abcd" + text_piece("b", -2.25f);
  Result<SentencePieceVocab> vocab = read_sentencepiece_model(data);
  ASSERT_TRUE(vocab) << vocab.error().chain_text();
  ASSERT_EQ(vocab->pieces.size(), 5u);
  EXPECT_EQ(vocab->unk_id, 1u);
  const std::pair<const char*, double> expected[] = {
      {"<s>", 0.0}, {"<unk>", 0.0}, {"\xE2\x96\x81the", -1.5}, {"a", 0.0}, {"b", -2.25}};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(vocab->pieces[i].text, expected[i].first);
    EXPECT_EQ(vocab->pieces[i].score, expected[i].second);
  }
}

TEST(ReadSentencePieceModel, PieceFieldRules) {
  // No type-2 piece: the unknown id is 0. An empty text is dropped and the
  // later pieces move down; the last type-2 piece wins, at the index it would
  // get even when its own text is empty. A later text replaces an earlier one.
  const std::string data =
      piece(score_field(-3) + type_field(2)) + text_piece("x", -1) +
      piece(bytes_field(1, "old") + bytes_field(1, "new") + type_field(2)) +
      piece(type_field(1) + tag(9, 2) + varint(2) + "zz" + bytes_field(1, "y"));
  Result<SentencePieceVocab> vocab = read_sentencepiece_model(data);
  ASSERT_TRUE(vocab) << vocab.error().chain_text();
  ASSERT_EQ(vocab->pieces.size(), 3u);
  EXPECT_EQ(vocab->pieces[1].text, "new");
  EXPECT_EQ(vocab->pieces[2].text, "y");
  EXPECT_EQ(vocab->unk_id, 1u);

  Result<SentencePieceVocab> plain = read_sentencepiece_model(text_piece("x", -1));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->unk_id, 0u);
}

TEST(ReadSentencePieceModel, GroupFieldsEndTheReading) {
  // A brace opens a group at field 15: a JSON text is no SentencePiece model.
  Result<SentencePieceVocab> json = read_sentencepiece_model("{\"model\": {}}");
  ASSERT_TRUE(json);
  EXPECT_TRUE(json->pieces.empty());

  // At the top level the pieces before the group are kept.
  Result<SentencePieceVocab> top =
      read_sentencepiece_model(text_piece("a", -1) + tag(7, 3) + text_piece("b", -1));
  ASSERT_TRUE(top);
  ASSERT_EQ(top->pieces.size(), 1u);

  // Inside a piece the rest of that piece is skipped, the next piece is read.
  Result<SentencePieceVocab> inner = read_sentencepiece_model(
      piece(bytes_field(1, "a") + tag(7, 4) + bytes_field(1, "lost")) + text_piece("b", -1));
  ASSERT_TRUE(inner);
  ASSERT_EQ(inner->pieces.size(), 2u);
  EXPECT_EQ(inner->pieces[0].text, "a");
}

TEST(ReadSentencePieceModel, TruncatedData) {
  const std::string whole = text_piece("a", -1) + text_piece("bc", -2);

  // A cut inside the last piece's text fails; a cut inside its score leaves the
  // score 0 and reads the bytes left as tags.
  Result<SentencePieceVocab> cut_text = read_sentencepiece_model(whole.substr(0, 15));
  ASSERT_FALSE(cut_text);
  EXPECT_EQ(cut_text.error().chain_text(),
            "SentencePiece piece text runs past the end of the data");

  Result<SentencePieceVocab> cut_score = read_sentencepiece_model(
      piece(bytes_field(1, "a") + score_field(-1)).substr(0, 7) + std::string("\x08\x01", 2));
  ASSERT_TRUE(cut_score) << cut_score.error().chain_text();
  ASSERT_EQ(cut_score->pieces.size(), 1u);
  EXPECT_EQ(cut_score->pieces[0].score, 0.0);

  // A skipped field longer than the data ends the reading.
  Result<SentencePieceVocab> long_skip =
      read_sentencepiece_model(text_piece("a", -1) + tag(2, 2) + varint(1000) + "xx");
  ASSERT_TRUE(long_skip);
  EXPECT_EQ(long_skip->pieces.size(), 1u);

  Result<SentencePieceVocab> cut_tag = read_sentencepiece_model(text_piece("a", -1) + "\x80");
  ASSERT_FALSE(cut_tag);
  EXPECT_EQ(cut_tag.error().chain_text(), "Unexpected end of data while reading varint");

  Result<SentencePieceVocab> long_tag =
      read_sentencepiece_model(text_piece("a", -1) + std::string(10, '\x80'));
  ASSERT_FALSE(long_tag);
  EXPECT_EQ(long_tag.error().chain_text(), "Varint too large");
}

TEST(ReadSentencePieceModel, InvalidUtf8InAPieceIsReplaced) {
  Result<SentencePieceVocab> vocab =
      read_sentencepiece_model(text_piece("a\xFF"
                                          "b",
                                          -1));
  ASSERT_TRUE(vocab);
  EXPECT_EQ(vocab->pieces[0].text,
            "a\xEF\xBF\xBD"
            "b");
}

TEST(ReadSentencePieceModel, ReadsATrainedModel) {
  Result<SentencePieceVocab> vocab =
      read_sentencepiece_model(testing::read_file(TOVU_TEST_DATA_DIR "/tiny_bytes.model"));
  ASSERT_TRUE(vocab) << vocab.error().chain_text();
  ASSERT_EQ(vocab->pieces.size(), 340u);
  EXPECT_EQ(vocab->unk_id, 0u);
  EXPECT_EQ(vocab->pieces[1].text, "<s>");
  EXPECT_EQ(vocab->pieces[3].text, "<0x00>");
  EXPECT_EQ(vocab->pieces[258].text, "<0xFF>");
  EXPECT_LT(vocab->pieces[259].score, 0.0);
}

}  // namespace
}  // namespace tovu::tts
