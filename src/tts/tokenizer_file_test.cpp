#include "tts/tokenizer_file.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/read_file.h"

namespace tovu::tts {
namespace {

TEST(LoadTokenizer, RefusesFilesWithoutPieces) {
  const char* no_vocabulary = "No vocabulary found in SentencePiece model";
  struct Case {
    std::string content;
    const char* error;
  };
  const Case cases[] = {
      {"", no_vocabulary},
      // A brace is a group tag: JSON ends the reading at once.
      {"{\"model\": {\"type\": \"Unigram\"}}", no_vocabulary},
      {"{\"model\": {}} trailing", no_vocabulary},
      // Only a type-2 piece without text, after the kept piece: its id is 1,
      // outside the one piece.
      {std::string("\x0a\x03\x0a\x01"
                   "a\x0a\x02\x18\x02",
                   9),
       "Failed to create unigram model: unknown piece id 1 is outside the 1 pieces"},
      {"\x0a\x05\x0a\x09", "SentencePiece piece text runs past the end of the data"},
      {"\x0a", "Unexpected end of data while reading varint"},
  };
  for (const Case& c : cases) {
    Result<std::shared_ptr<const TextTokenizer>> tokenizer = load_tokenizer(c.content);
    ASSERT_FALSE(tokenizer);
    EXPECT_EQ(tokenizer.error().chain_text(), c.error);
  }
}

TEST(LoadTokenizer, EveryCutOfATrainedModelFailsCleanlyOrKeepsItsPieces) {
  for (const char* name : {"tiny_bytes.model", "tiny_plain.model"}) {
    const std::string whole = testing::read_file(std::string(TOVU_TEST_DATA_DIR "/") + name);
    ASSERT_TRUE(load_tokenizer(whole));
    for (size_t length = 0; length < whole.size(); ++length) {
      Result<std::shared_ptr<const TextTokenizer>> cut = load_tokenizer(whole.substr(0, length));
      if (!cut) continue;
      // Whatever loads must tokenize without going outside its vocabulary.
      Result<std::vector<uint32_t>> ids = (*cut)->encode("Hello there. \xE6\x97\xA5");
      EXPECT_TRUE(ids) << name << " cut at " << length;
    }
  }
}

// A saved tokenizer: "a", "b", "ab" and the unknown piece.
constexpr char kSavedTokenizer[] = R"( {
  "added_tokens": [], "normalizer": null, "post_processor": null,
  "pre_tokenizer": {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always",
                    "split": false},
  "decoder": {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always",
              "split": false},
  "model": {"type": "Unigram", "unk_id": 0, "byte_fallback": true,
            "vocab": [["<unk>", 0], ["\u2581", -1], ["a", -2], ["b", -2], ["ab", -1.5]]}
}
)";

TEST(LoadTokenizer, TakesATokenizerSavedAsJson) {
  Result<std::shared_ptr<const TextTokenizer>> saved = load_tokenizer(kSavedTokenizer);
  ASSERT_TRUE(saved) << saved.error().chain_text();
  Result<std::vector<uint32_t>> ids = (*saved)->encode("ab a");
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (std::vector<uint32_t>{1, 4, 1, 2}));

  // Anything after the document, or settings our tokenizer does not follow,
  // send the file to the SentencePiece reader, where a brace ends the reading.
  std::string with_other_normalizer = kSavedTokenizer;
  with_other_normalizer.replace(with_other_normalizer.find("\"normalizer\": null"), 18,
                                "\"normalizer\": {\"type\": \"NFKC\"}");
  for (const std::string& refused : {std::string(kSavedTokenizer) + "x", with_other_normalizer}) {
    Result<std::shared_ptr<const TextTokenizer>> tokenizer = load_tokenizer(refused);
    ASSERT_FALSE(tokenizer);
    EXPECT_EQ(tokenizer.error().chain_text(), "No vocabulary found in SentencePiece model");
  }
}

}  // namespace
}  // namespace tovu::tts
