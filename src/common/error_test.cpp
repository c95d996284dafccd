/*
 * Checks how error chains are built and joined, and that a failure inside a Result reaches the
 * outer caller unchanged.
 */
#include "common/error.h"

#include <gtest/gtest.h>

namespace tovu {
namespace {

TEST(Error, ContextOverJsonFailureKeepsPositionInChain) {
  Error json = error_from_message("missing field `words` at line 1 column 2");
  Error e = error_with_context("parakeet JSON", std::move(json));
  EXPECT_EQ(e.chain_text(), "parakeet JSON: missing field `words` at line 1 column 2");
  EXPECT_EQ(e.plain_text(), "parakeet JSON");
}

TEST(Error, ChainsJoinEveryLinkWithColonSpace) {
  Error e = error_with_context("outer", error_with_context("middle", error_from_message("inner")));
  ASSERT_EQ(e.chain().size(), 3u);
  EXPECT_EQ(e.chain_text(), "outer: middle: inner");
}

// The wording for code 5 comes from the platform's system category, so the expected text depends
// on it.
TEST(Error, OsFailureUnderWritingContext) {
  Error e = error_with_context("writing /x/y.srt", wrap_io_error(5));
  EXPECT_EQ(e.chain_text(), "writing /x/y.srt: Input/output error (os error 5)");
}

// A ": " inside a message makes no second link, an empty context still counts as a link and so
// leaves a leading ": ", and braces in an argument are not read as a template.
TEST(Error, TextsAreNeverSplitOrDecorated) {
  struct Case {
    Error error;
    std::string plain, chain;
  };
  Case cases[] = {
      {error_from_message("a: b"), "a: b", "a: b"},
      {error_with_context("", error_from_message("x")), "", ": x"},
      {error_from_message("cancelled"), "cancelled", "cancelled"},
      {error_from_format("{}", "only {} braces"), "only {} braces", "only {} braces"},
      {error_from_format("ffmpeg failed: {}", ""), "ffmpeg failed: ", "ffmpeg failed: "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.plain_text(), c.plain);
    EXPECT_EQ(c.error.chain_text(), c.chain);
  }
}

Result<int> half(int x) {
  if (x % 2) return error_from_format("{} is odd", x);
  return x / 2;
}

Result<int> quarter(int x) {
  TOVU_ASSIGN(int h, half(x));
  TOVU_ASSIGN(int q, half(h));
  return q;
}

// quarter(8) goes 8, 4, 2. quarter(6) gets 3 from the first half, and the second fails on it, so
// the error names 3 and not 6.
TEST(Error, ResultPropagatesTheFirstFailure) {
  EXPECT_EQ(*quarter(8), 2);
  auto r = quarter(6);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain_text(), "3 is odd");
}

}  // namespace
}  // namespace tovu
