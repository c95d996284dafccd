/*
 * Checks the writer's layout, escaping and number forms against fixed texts, then against the
 * parser. The last test builds random trees with random_value, writes them in both layouts and
 * requires parse_json to return an equal value. That round trip needs inputs JSON can represent,
 * so the generator avoids non-finite doubles, surrogates and repeated keys.
 */
#include "common/json_writer.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "common/json_number_text.h"
#include "common/text.h"

namespace tovu {
namespace {

TEST(JsonWriter, PrettyLayout) {
  const JsonValue lines =
      JsonValue::Array{JsonValue::Object{{"start", 0.48}, {"end", 2.4}, {"text", "Hello there"}}};
  EXPECT_EQ(json_pretty(lines),
            "[\n"
            "  {\n"
            "    \"start\": 0.48,\n"
            "    \"end\": 2.4,\n"
            "    \"text\": \"Hello there\"\n"
            "  }\n"
            "]");
  EXPECT_EQ(json_pretty(JsonValue::Array{"Hola", nullptr, ""}),
            "[\n  \"Hola\",\n  null,\n  \"\"\n]");
  EXPECT_EQ(json_pretty(JsonValue::Array{}), "[]");
  // Empty containers stay on one line even when nested, while a non-empty inner array indents two
  // spaces further than the one around it.
  EXPECT_EQ(json_pretty(JsonValue::Object{{"a", JsonValue::Array{}},
                                          {"b", JsonValue::Object{}},
                                          {"c", JsonValue::Array{1, JsonValue::Array{true}}}}),
            "{\n  \"a\": [],\n  \"b\": {},\n  \"c\": [\n    1,\n    [\n      true\n    ]\n  ]\n}");
}

TEST(JsonWriter, CompactLayout) {
  const JsonValue reply = JsonValue::Object{
      {"error", JsonValue::Object{{"code", -32601}, {"message", "method not found: x"}}},
      {"id", "a"},
      {"jsonrpc", "2.0"}};
  EXPECT_EQ(
      json_compact(reply),
      R"({"error":{"code":-32601,"message":"method not found: x"},"id":"a","jsonrpc":"2.0"})");
  EXPECT_EQ(json_compact(JsonValue::Object{{"id", 1}, {"result", JsonValue::Object{}}}),
            R"({"id":1,"result":{}})");
}

TEST(JsonWriter, StringEscapes) {
  struct Case {
    std::string in, out;
  };
  // The input with a NUL passes its length, 4, because construction from a plain C string would
  // stop at the first byte. Byte 0x7f and the slash are written as they are.
  const Case cases[] = {
      {"a\"b\tc", R"("a\"b\tc")"},
      {"\\/", R"("\\/")"},
      {"\b\f\n\r", R"("\b\f\n\r")"},
      {std::string("\0\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"Grüße 😀", "\"Grüße 😀\""},
  };
  for (const auto& c : cases) EXPECT_EQ(json_compact(c.in), c.out);
}

TEST(JsonWriter, NumberForms) {
  struct Case {
    JsonValue in;
    std::string out;
  };
  // Doubles keep a ".0" so that they read back as doubles and not as integers. The switch to
  // exponents lies between 1e-5 and 1e-6 at the small end and between 1e15 and 1e16 at the large
  // end. 1234567890123456.7 prints as .8 because doubles of that size are 0.25 apart and the
  // nearest is .75.
  const Case cases[] = {
      {0.48, "0.48"},
      {3.0, "3.0"},
      {12.5, "12.5"},
      {0.1, "0.1"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {1e-5, "0.00001"},
      {0.000123, "0.000123"},
      {1e-6, "1e-6"},
      {1e-7, "1e-7"},
      {1.5e300, "1.5e300"},
      {1e15, "1000000000000000.0"},
      {1234567890123456.7, "1234567890123456.8"},
      {1e16, "1e16"},
      {123456789012345680.0, "1.2345678901234568e17"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::nan(""), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
      {std::numeric_limits<uint64_t>::max(), "18446744073709551615"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
      {-5, "-5"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_compact(c.in), c.out) << c.out;
}

// Beyond depth 4 the range shrinks to the six scalar kinds, which ends the recursion: containers
// nest at most five deep, well inside the parser's limit.
JsonValue random_value(std::mt19937_64& rng, int depth) {
  std::uniform_int_distribution<int> kind(0, depth > 4 ? 5 : 7);
  switch (kind(rng)) {
    case 0:
      return nullptr;
    case 1:
      return rng() % 2 == 0;
    case 2:
      return static_cast<int64_t>(rng());
    case 3:
      return rng();
    case 4: {
      double d;
      // Random bits can form NaN or infinity, which would be written as null and fail the
      // comparison, so those are drawn again.
      do {
        d = std::bit_cast<double>(rng());
      } while (!std::isfinite(d));
      return d;
    }
    case 5: {
      std::string s;
      for (int n = rng() % 8; n > 0; --n) {
        // A quarter of the draws are ASCII, which makes control characters, quotes and backslashes
        // likely enough to exercise the escapes. Surrogates are replaced because they have no
        // valid UTF-8 encoding and the parser would reject them.
        char32_t c = rng() % 4 == 0 ? rng() % 0x80 : rng() % 0x10FFFF;
        if (c >= 0xD800 && c <= 0xDFFF) c = 'x';
        append_utf8(s, c);
      }
      return s;
    }
    case 6: {
      JsonValue::Array array;
      for (int n = rng() % 4; n > 0; --n) array.push_back(random_value(rng, depth + 1));
      return array;
    }
    default: {
      JsonValue::Object object;
      // Counting down gives distinct keys, 3 then 2 then 1; a repeated key would be merged on
      // reading. The quote and newline in the name test that keys are escaped too.
      for (int n = rng() % 4; n > 0; --n) {
        object.emplace_back(std::to_string(n) + "\"\n", random_value(rng, depth + 1));
      }
      return object;
    }
  }
}

TEST(JsonWriter, RandomValuesReadBackUnchanged) {
  // The fixed seed repeats the same sequence from run to run, so a failing value can be
  // reproduced.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 300; ++i) {
    const JsonValue value = random_value(rng, 0);
    for (const std::string& text : {json_compact(value), json_pretty(value)}) {
      auto back = parse_json(text);
      ASSERT_TRUE(back) << text << ": " << back.error().text();
      EXPECT_EQ(*back, value) << text;
    }
  }
}

}  // namespace
}  // namespace tovu
