/*
 * Checks that a float is printed with its own shortest digits, not those of the double it would
 * widen to, and where the layout changes from positional to exponential.
 */
#include "common/json_number_text.h"

#include <gtest/gtest.h>

#include <limits>

namespace tovu {
namespace {

TEST(JsonNumberText, FloatsUseTheirOwnShortestDigits) {
  struct Row {
    float value;
    const char* text;
  };
  // 1e-6 and 1234567e6 (about 1.2e12) are still positional, while 1e-7 and 1e13 lie past the
  // bounds and get an exponent.
  for (const Row& r : std::vector<Row>{{0.0f, "0.0"},
                                       {-0.0f, "-0.0"},
                                       {1.0f, "1.0"},
                                       {0.1f, "0.1"},
                                       {1.0f / 3.0f, "0.33333334"},
                                       {2.0f / 3.0f, "0.6666667"},
                                       {0.5f, "0.5"},
                                       {1e-6f, "0.000001"},
                                       {1e-7f, "1e-7"},
                                       {1234567e6f, "1234567000000.0"},
                                       {1e13f, "1e13"},
                                       {std::numeric_limits<float>::max(), "3.4028235e38"}}) {
    EXPECT_EQ(format_json_f32(r.value), r.text) << r.text;
  }
}

}  // namespace
}  // namespace tovu
