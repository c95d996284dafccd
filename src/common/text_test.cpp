#include "common/text.h"

#include <gtest/gtest.h>

namespace tovu {
namespace {

TEST(Text, LossyDecodingReplacesEachMaximalInvalidSubpart) {
  struct Case {
    std::string in, out;
  };
  const std::string R = "\xEF\xBF\xBD";
  Case cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF"
       "b",
       "a" + R + "b"},
      {"\xE2\x82", R},  // truncated three-byte sequence: one replacement
      {"\xE2\x82"
       "A",
       R + "A"},
      {"\xED\xA0\x80", R + R + R},  // surrogate: each byte replaced
      {"\xC0\xAF", R + R},          // overlong
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
}

TEST(Text, DecodingAnyBytesStaysWithinThem) {
  // Long enough to live on the heap, where a sanitizer sees a read past the end.
  const std::string lead(24, 'a');
  constexpr char32_t R = 0xFFFD;
  struct Case {
    std::string tail;
    std::vector<char32_t> decoded;
  };
  const Case cases[] = {
      // Cut off inside a sequence: one replacement for what there is.
      {"\xF0", {R}},
      {"\xF0\x9F", {R}},
      {"\xF0\x9F\x98", {R}},
      {"\xE2\x82", {R}},
      {"\xC3", {R}},
      // Invalid inside the text: the same maximal subparts as utf8_lossy.
      {"\xFF\xC3\xA9", {R, 0xE9}},
      {"\xE2\x82"
       "A",
       {R, 'A'}},
      {"\xED\xA0\x80", {R, R, R}},
      {"\xC0\xAF", {R, R}},
      {"\xF0\x9F\x98\x80", {0x1F600}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(utf8_lossy(c.tail));
    const std::string text = lead + c.tail;
    std::vector<char32_t> decoded;
    size_t pos = lead.size();
    while (pos < text.size()) decoded.push_back(next_code_point(text, pos));
    EXPECT_EQ(pos, text.size());
    EXPECT_EQ(decoded, c.decoded);
    // The helpers built on the decoder.
    const std::string spaced = " " + text + "\xE3\x80\x80" + c.tail;
    EXPECT_EQ(trim_white_space(spaced), spaced.substr(1));
    EXPECT_EQ(split_white_space(spaced), (std::vector<std::string_view>{text, c.tail}));
    EXPECT_EQ(utf8_prefix(text, text.size()), text);
  }
}

TEST(Text, PrefixCountsScalarValuesNotBytes) {
  EXPECT_EQ(utf8_prefix("h\xC3\xA9llo", 2), "h\xC3\xA9");
  EXPECT_EQ(utf8_prefix("ab", 5), "ab");
  EXPECT_EQ(count_code_points("h\xC3\xA9llo \xF0\x9F\x98\x80"), 7u);
}

TEST(Text, CutNeverSplitsASequence) {
  const std::string text = "a\xC3\xA9\xF0\x9F\x98\x80";  // 1, 2 and 4 bytes
  const std::pair<size_t, std::string_view> cases[] = {
      {0, ""}, {1, "a"}, {2, "a"}, {3, "a\xC3\xA9"}, {6, "a\xC3\xA9"}, {7, text}, {99, text}};
  for (const auto& [max, cut] : cases) EXPECT_EQ(utf8_cut(text, max), cut) << max;
}

TEST(Text, SplitsAtRunsOfUnicodeWhiteSpace) {
  using Pieces = std::vector<std::string_view>;
  EXPECT_EQ(split_white_space("  a\xE3\x80\x80\xE3\x80\x80"
                              "b\tc\xC2\xA0"),
            (Pieces{"a", "b", "c"}));
  EXPECT_EQ(split_white_space("x\xE2\x80\x8B"
                              "y"),
            Pieces{"x\xE2\x80\x8B"
                   "y"});
  EXPECT_TRUE(split_white_space(" \n ").empty());
}

TEST(Text, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(trim_white_space("\xE2\x80\x83 \tx y\r\n\xC2\xA0"), "x y");
  EXPECT_EQ(trim_white_space(" \xE2\x80\x8B"),
            "\xE2\x80\x8B");  // zero-width space is not White_Space
  EXPECT_EQ(trim_white_space("   "), "");
}

}  // namespace
}  // namespace tovu
