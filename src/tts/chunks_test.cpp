#include "tts/chunks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/read_file.h"
#include "tts/tokenizer_file.h"
#include "tts/words.h"

namespace tovu::tts {
namespace {

// One token per character that is not a space; fails on a text that starts
// with '#'.
class CharCounter final : public TextTokenizer {
 public:
  Result<std::vector<uint32_t>> encode(std::string_view text) const override {
    if (text.starts_with('#')) return error_from_message("no count");
    std::vector<uint32_t> ids;
    for (char c : text) {
      if (c != ' ') ids.push_back(0);
    }
    return ids;
  }
};

// A sentence of `tokens` characters, the full stop included.
std::string sentence(size_t tokens, char letter = 'a') {
  return std::string(tokens - 1, letter) + ".";
}

// `count` words of `length` letters, joined by spaces.
std::string words(size_t count, size_t length) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    if (i) out += ' ';
    out += std::string(length, static_cast<char>('a' + i % 26));
  }
  return out;
}

std::string capitalised(std::string text) {
  text[0] = static_cast<char>(text[0] - 'a' + 'A');
  return text;
}

TEST(SplitIntoChunks, PacksSentencesUpToTheTokenLimit) {
  const CharCounter counter;
  struct Case {
    std::string text;
    std::vector<std::string> chunks;
  };
  const std::string s30 = sentence(30), s20 = sentence(20, 'b'), s21 = sentence(21, 'b');
  const Case cases[] = {
      {s30 + " " + s20, {capitalised(s30) + " " + s20}},
      {s30 + " " + s21, {capitalised(s30), s21}},
      {sentence(20) + " " + sentence(20, 'b') + " " + sentence(20, 'c'),
       {capitalised(sentence(20)) + " " + sentence(20, 'b'), sentence(20, 'c')}},
      // Every mark ends a sentence; the mark stays with the text before it,
      // and what follows the last mark is a sentence too.
      {"one! two? three; four: five. six", {"One! two? three; four: five. six."}},
      // Two clauses of 30 tokens are two sentences, not one of 60 cut into
      // halves of three words each.
      {"aaaaaaaaaaaaaa bbbbbbbbbbbbbbb; ccccccc ddddddd eeeeeee ffffffff.",
       {"Aaaaaaaaaaaaaa bbbbbbbbbbbbbbb;", "ccccccc ddddddd eeeeeee ffffffff."}},
      {"aaaaaaaaaaaaaa bbbbbbbbbbbbbbb: ccccccc ddddddd eeeeeee ffffffff.",
       {"Aaaaaaaaaaaaaa bbbbbbbbbbbbbbb:", "ccccccc ddddddd eeeeeee ffffffff."}},
      // An ellipsis is cut after each full stop; the lone stops are sentences
      // of their own, packed by the same rule.
      {sentence(48) + ".. next", {capitalised(sentence(48)) + " . .", "next."}},
      // A decimal number is cut after its point, and joined again by a space.
      {"it is 1.5 metres", {"It is 1. 5 metres."}},
      // Markup only: the prepared text is a lone full stop.
      {"[pause:1s]", {"."}},
      {"short", {"Short."}},
  };
  for (const Case& c : cases) EXPECT_EQ(split_into_chunks(c.text, counter), c.chunks) << c.text;
}

TEST(SplitIntoChunks, LongSentencesAreCutIntoWordGroups) {
  const CharCounter counter;
  // 80 one-letter words: over the limit as a sentence; groups of 35, 35, 10.
  const std::string long80 = words(80, 1);
  const std::vector<std::string_view> w80 = split_words(long80);
  auto join = [](const std::vector<std::string_view>& w, size_t begin, size_t end) {
    std::string out;
    for (size_t i = begin; i < end; ++i) out += (i > begin ? " " : "") + std::string(w[i]);
    return out;
  };
  const std::vector<std::string> chunks =
      split_into_chunks(sentence(10) + " " + long80 + ". " + sentence(5, 'z'), counter);
  const std::vector<std::string> expected = {capitalised(sentence(10)), join(w80, 0, 35),
                                             join(w80, 35, 70), join(w80, 70, 80) + ".",
                                             sentence(5, 'z')};
  EXPECT_EQ(chunks, expected);

  // 35 two-letter words are 70 tokens: the group is halved into 17 and 18.
  const std::string long40 = words(40, 2);
  const std::vector<std::string_view> w40 = split_words(long40);
  EXPECT_EQ(split_into_chunks(long40, counter),
            (std::vector<std::string>{"A" + join(w40, 0, 17).substr(1), join(w40, 17, 35),
                                      join(w40, 35, 40) + "."}));
}

TEST(SplitIntoChunks, AnEmptyHalfOfAOneWordGroupIsNotSpoken) {
  const CharCounter counter;
  const std::string word(60, 'w');
  EXPECT_EQ(split_into_chunks("ok. " + word + " then", counter),
            (std::vector<std::string>{"Ok.", word, "then."}));
}

TEST(SplitIntoChunks, UncountableTextIsTakenAsAtTheLimit) {
  const CharCounter counter;
  // The sentence counts as 50 tokens: alone in its chunk, never cut.
  EXPECT_EQ(split_into_chunks("ab. #cd. ef.", counter),
            (std::vector<std::string>{"Ab.", "#cd.", "ef."}));
  // Inside a long sentence an uncountable group is one chunk, not halved.
  const std::string long_text = words(35, 2) + " #" + words(40, 2);
  const std::vector<std::string> chunks = split_into_chunks(long_text, counter);
  ASSERT_EQ(chunks.size(), 4u);
  EXPECT_EQ(count_words(chunks[0]), 17u);
  EXPECT_EQ(count_words(chunks[1]), 18u);
  EXPECT_TRUE(chunks[2].starts_with('#'));
  EXPECT_EQ(count_words(chunks[2]), 35u);
  EXPECT_EQ(count_words(chunks[3]), 5u);
}

TEST(SplitIntoChunks, WithTheTrainedTokenizer) {
  Result<std::shared_ptr<const TextTokenizer>> tokenizer =
      load_tokenizer(testing::read_file(TOVU_TEST_DATA_DIR "/tiny_bytes.model"));
  ASSERT_TRUE(tokenizer);
  const std::string text =
      "Hello there. Thank you very much for coming today. Where are you going? I am going to "
      "the market to buy some bread, and then it runs away over the lazy dog!";
  const std::vector<std::string> chunks = split_into_chunks(text, **tokenizer);
  // The last sentence is over the limit at this model's nearly one token per
  // letter; as one group of 18 words it is still over, so it is halved.
  EXPECT_EQ(chunks, (std::vector<std::string>{"Hello there. Thank you very much for coming today.",
                                              "Where are you going?",
                                              "I am going to the market to buy some",
                                              "bread, and then it runs away over the lazy dog!"}));
}

}  // namespace
}  // namespace tovu::tts
