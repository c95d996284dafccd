/*
 * Checks parsed values and exact error texts, positions included, for two ways of consuming JSON.
 * parse_json builds a whole JsonValue, while read_line and read_lines drive a JsonReader by hand
 * and fill records without building a tree. Both follow the same call order: begin a container,
 * ask for the next element or key before reading its value, end the container, then finish. Errors
 * travel outward through the TOVU_ macros and are compared as text, so a change in wording or in
 * how columns are counted breaks the tables here.
 */
#include "common/json_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/json_value.h"

namespace tovu {
namespace {

// Success becomes "ok", so one string comparison covers both outcomes, and an input that
// unexpectedly parses shows up as "ok" against the expected message.
std::string failure_text(std::string_view text) {
  auto parsed = parse_json(text);
  return parsed ? "ok" : parsed.error().text();
}

TEST(JsonReader, SyntaxFailuresCarryTheReferencePositions) {
  struct Case {
    std::string in, text;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  ", "EOF while parsing a value at line 1 column 2"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[]a", "trailing characters at line 1 column 3"},
      {"1a", "trailing characters at line 1 column 2"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{1", "key must be a string at line 1 column 2"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\" 1", "expected `:` at line 1 column 6"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\":1 1", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\":1,2}", "key must be a string at line 1 column 8"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"[tru]", "expected ident at line 1 column 5"},
      {"x", "expected value at line 1 column 1"},
      {"+1", "expected value at line 1 column 1"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"00", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.a", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1ex", "invalid number at line 1 column 3"},
      {"1e309", "number out of range at line 1 column 5"},
      {"[-1e309]", "number out of range at line 1 column 7"},
      {"100e777777777777777777777777777", "number out of range at line 1 column 14"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"\\", "EOF while parsing a string at line 1 column 2"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 7"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\uD800", "EOF while parsing a string at line 1 column 7"},
      {"\"a\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
       "column 3"},
      {"\"a\nb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 "
       "column 0"},
      {"\"\xFF\"", "invalid unicode code point at line 1 column 3"},
      {"[\n  1,\n  x]", "expected value at line 3 column 3"},
      {"[1]\r\n\t 2", "trailing characters at line 2 column 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_text(c.in), c.text) << c.in;
}

// The limit counts containers open at the same time and applies to arrays and objects alike. The
// opening bracket that goes past it fails at once, before anything inside it is looked at.
TEST(JsonReader, NestsAtMost128Deep) {
  EXPECT_EQ(failure_text(std::string(128, '[') + std::string(128, ']')), "ok");
  EXPECT_EQ(failure_text(std::string(129, '[') + std::string(129, ']')),
            "recursion limit exceeded at line 1 column 129");
  // A level adds the five bytes `{"a":`, so 128 levels take 640 bytes and the brace of the 129th
  // is at column 641. The text breaks off there, yet the depth error wins over the end of input.
  std::string objects;
  for (int i = 0; i < 129; ++i) objects += "{\"a\":";
  EXPECT_EQ(failure_text(objects), "recursion limit exceeded at line 1 column 641");
}

// An integer stays exact while it fits uint64_t, or int64_t when negative, and falls back to
// double one step beyond. A fraction or an exponent gives a double even for a whole number, as
// 1.5e3 does. Underflow is not an error: 1e-400 reads as 0.0, and a zero mantissa stays zero
// whatever its exponent.
TEST(JsonReader, NumbersKeepIntegersExact) {
  struct Case {
    std::string in;
    JsonValue value;
  };
  const Case cases[] = {
      {"0", JsonValue(0)},
      {"18446744073709551615", JsonValue(std::numeric_limits<uint64_t>::max())},
      {"18446744073709551616", JsonValue(18446744073709551616.0)},
      {"-9223372036854775808", JsonValue(std::numeric_limits<int64_t>::min())},
      {"-9223372036854775809", JsonValue(-9223372036854775809.0)},
      {"-12", JsonValue(-12)},
      {"1.5e3", JsonValue(1500.0)},
      {"2E-2", JsonValue(0.02)},
      {"0.1", JsonValue(0.1)},
      {"123456789012345678901234567890.5", JsonValue(1.2345678901234568e29)},
      {"1e-400", JsonValue(0.0)},
      {"0e99999999999999", JsonValue(0.0)},
      {"1e-99999999999999", JsonValue(0.0)},
      {"1.7976931348623157e308", JsonValue(1.7976931348623157e308)},
  };
  for (const auto& c : cases) {
    auto v = parse_json(c.in);
    ASSERT_TRUE(v) << c.in << ": " << v.error().text();
    // The variant index is compared apart from the value so that a wrong number type is reported
    // as such. For -9223372036854775809 it matters most: as a double it rounds to -2^63,
    // numerically the same as the int64_t minimum two rows up.
    EXPECT_EQ(v->data().index(), c.value.data().index()) << c.in;
    EXPECT_EQ(*v, c.value) << c.in;
  }
  // Neither integer type can hold a negative zero, so `-0` has to come back as a double. The sign
  // bit is tested because -0.0 == 0.0 is true and a plain comparison would miss a lost sign.
  auto negative_zero = parse_json("-0");
  ASSERT_TRUE(negative_zero);
  const double* d = std::get_if<double>(&negative_zero->data());
  ASSERT_TRUE(d);
  EXPECT_TRUE(std::signbit(*d));
}

TEST(JsonReader, StringsResolveEscapesAndSurrogatePairs) {
  // The raw literal hands the backslashes to the parser untouched. The pair d83d, de00 joins into
  // one code point, 0x10000 + (0x3d << 10) + 0x200 = 0x1F600, which is the four bytes F0 9F 98 80
  // and not two separate three-byte sequences. Hex digits are taken in either case.
  auto v = parse_json(R"(["\"\\\/\b\f\n\r\t", "\u00e9\u20AC", "\ud83d\ude00", "Grüße"])");
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(*v, JsonValue(JsonValue::Array{"\"\\/\b\f\n\r\t", "\xC3\xA9\xE2\x82\xAC",
                                           "\xF0\x9F\x98\x80", "Grüße"}));
}

// Objects are vectors of pairs, so this comparison depends on order: `b` must stay in front of `a`
// although its final value arrives last.
TEST(JsonReader, ObjectsKeepKeyOrderAndTheLastOfARepeatedKey) {
  auto v = parse_json(R"({"b": 1, "a": [true, null], "b": "x"})");
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(*v, JsonValue(JsonValue::Object{{"b", "x"}, {"a", JsonValue::Array{true, nullptr}}}));
  EXPECT_EQ(*v->find("b"), JsonValue("x"));
  EXPECT_EQ(v->find("c"), nullptr);
}

// A record that may be an object or a three-element array, the way the work-file
// readers are built on JsonReader.
struct Line {
  double start = 0, end = 0;
  std::string text;
  // Compares the doubles exactly, so the expected times below have to be values that the parsed
  // text yields bit for bit or as equal zeros.
  bool operator==(const Line&) const = default;
};

// Peeking picks the form without consuming the value, so the begin call or invalid_type that
// follows still sees it from its start. Both forms must consume the record up to its closing
// bracket before returning, or the caller's next_element would start in the middle of it.
Result<Line, JsonError> read_line(JsonReader& r) {
  TOVU_ASSIGN(JsonToken token, r.peek_value());
  Line line;
  if (token == JsonToken::kArray) {
    TOVU_TRY(r.begin_array("struct Line"));
    for (size_t i = 0; i < 3; ++i) {
      TOVU_ASSIGN(bool more, r.next_element());
      // Here i is the number of elements already read: `[0.5, 1.0]` runs out at i == 2 and reports
      // length 2. The error is returned through close_array_with, which places it at the closing
      // bracket, column 11 for `[[0.5, 1.0]]`.
      if (!more) return r.close_array_with(json_invalid_length(i, "struct Line with 3 elements"));
      if (i == 2) {
        TOVU_ASSIGN(line.text, r.read_string());
      } else {
        TOVU_ASSIGN(double t, r.read_f64());
        (i == 0 ? line.start : line.end) = t;
      }
    }
    // The loop stops after three elements without asking for another, so end_array is what rejects
    // leftovers: a fourth element gives "trailing characters" and a bare comma gives "trailing
    // comma".
    TOVU_TRY(r.end_array());
    return line;
  }
  // A well-formed scalar is named in the message, as in "integer `5`", while a broken one such as
  // `nul` yields its syntax error instead.
  if (token != JsonToken::kObject) return r.invalid_type("struct Line");
  TOVU_TRY(r.begin_object("struct Line"));
  // Optionals record which keys have been seen. Testing for 0 or an empty text instead would
  // confuse a legitimate value with a missing or not yet repeated field.
  std::optional<double> start, end;
  std::optional<std::string> text;
  while (true) {
    TOVU_ASSIGN(std::optional<std::string> key, r.next_key());
    if (!key) break;
    if (*key == "start" || *key == "end") {
      auto& slot = *key == "start" ? start : end;
      // Tested before the second value is read, so the error points at the key and not at what
      // follows the colon. White space after the key is counted: with `"start" :2` the quote
      // closes at column 21 and the error says 22.
      if (slot) return r.close_object_with(json_duplicate_field(*key));
      TOVU_ASSIGN(slot, r.read_f64());
    } else if (*key == "text") {
      if (text) return r.close_object_with(json_duplicate_field(*key));
      TOVU_ASSIGN(text, r.read_string());
    } else {
      // An unknown key's value still has to be consumed, or next_key would find the value where it
      // expects a comma or brace.
      TOVU_TRY(r.skip_value());
    }
  }
  // Checked in a fixed order, so a record lacking several fields reports the first of start, end,
  // text. The position is that of the closing brace, since next_key has already reached it.
  if (!start) return r.close_object_with(json_missing_field("start"));
  if (!end) return r.close_object_with(json_missing_field("end"));
  if (!text) return r.close_object_with(json_missing_field("text"));
  TOVU_TRY(r.end_object());
  return Line{*start, *end, *text};
}

// Lines are collected in a local vector, so a failure in a later record discards the earlier ones
// and the caller gets the error alone. The closing finish call rejects text after the outer array,
// such as the `x` in `[...] x`.
Result<std::vector<Line>, JsonError> read_lines(std::string_view text) {
  JsonReader r(text);
  TOVU_TRY(r.begin_array());
  std::vector<Line> lines;
  while (true) {
    TOVU_ASSIGN(bool more, r.next_element());
    if (!more) break;
    TOVU_ASSIGN(Line line, read_line(r));
    lines.push_back(std::move(line));
  }
  TOVU_TRY(r.end_array());
  TOVU_TRY(r.finish());
  return lines;
}

TEST(JsonReader, TypedRecordsAcceptBothForms) {
  const std::vector<Line> expected{{0.5, 1.0, "hi"}};
  // The three inputs give the same record: positional, by key in another order with an unknown
  // nested member, and spread over several lines. The integer `1` must be accepted where a double
  // is wanted.
  for (std::string_view in : {
           R"([[0.5, 1.0, "hi"]])",
           R"([{"text": "hi", "end": 1, "start": 0.5, "speaker": [2, {"a": null}]}])",
           "[\n  {\n    \"start\": 5e-1,\n    \"end\": 1.0,\n    \"text\": \"hi\"\n  }\n]",
       }) {
    auto lines = read_lines(in);
    ASSERT_TRUE(lines) << in << ": " << lines.error().text();
    EXPECT_EQ(*lines, expected) << in;
  }
  // Skipping has no 128-level limit: 300 nested arrays under an unknown key are passed over,
  // though parse_json would refuse them.
  auto deep_skip =
      read_lines("[{\"start\":0,\"end\":1,\"text\":\"\",\"x\":" + std::string(300, '[') +
                 std::string(300, ']') + "}]");
  EXPECT_TRUE(deep_skip) << deep_skip.error().text();
}

TEST(JsonReader, TypedRecordFailuresCarryTheReferencePositions) {
  struct Case {
    std::string in, text;
  };
  const Case cases[] = {
      {R"({})", "invalid type: map, expected a sequence at line 1 column 0"},
      {R"("x")", "invalid type: string \"x\", expected a sequence at line 1 column 3"},
      {R"([{"start":0.5,"end":1.0}])", "missing field `text` at line 1 column 24"},
      {R"([{"start":1,"start":2}])", "duplicate field `start` at line 1 column 19"},
      {R"([{"start":1 , "start" :2}])", "duplicate field `start` at line 1 column 22"},
      {R"([[0.5, 1.0]])",
       "invalid length 2, expected struct Line with 3 elements at line 1 column 11"},
      {R"([[]])", "invalid length 0, expected struct Line with 3 elements at line 1 column 3"},
      {R"([[0.5, 1.0, "hi", 4]])", "trailing characters at line 1 column 19"},
      {R"([[0.5, 1.0, "hi",]])", "trailing comma at line 1 column 18"},
      {R"([5])", "invalid type: integer `5`, expected struct Line at line 1 column 2"},
      {R"([null])", "invalid type: null, expected struct Line at line 1 column 5"},
      {R"([nul])", "expected ident at line 1 column 5"},
      {R"([)", "EOF while parsing a list at line 1 column 1"},
      {R"([[1, 2, 3]])", "invalid type: integer `3`, expected a string at line 1 column 9"},
      {R"([[1, 2, -3.5]])",
       "invalid type: floating point `-3.5`, expected a string at line 1 column 12"},
      {R"([[1, 2, 1e-7]])",
       "invalid type: floating point `0.0000001`, expected a string at line 1 column 12"},
      {R"([[1, 2, 1e17]])",
       "invalid type: floating point `100000000000000000.0`, expected a string at line 1 column "
       "12"},
      {R"([[1, 2, -4]])", "invalid type: integer `-4`, expected a string at line 1 column 10"},
      {R"([[1, 2, true]])", "invalid type: boolean `true`, expected a string at line 1 column 12"},
      {R"([[1, 2, [3]]])", "invalid type: sequence, expected a string at line 1 column 8"},
      {R"([[1, 2, {}]])", "invalid type: map, expected a string at line 1 column 8"},
      {R"([["a\"b\n", 2, "x"]])",
       "invalid type: string \"a\\\"b\\n\", expected f64 at line 1 column 10"},
      {R"([{"start":0,"end":1,"text":"a","x":[1,]}])", "expected value at line 1 column 39"},
      {R"([{"start":0,"end":1,"text":"a","x":{"y":1,}}])",
       "key must be a string at line 1 column 43"},
      {R"([{"start":0,"end":1,"text":"a","x":-}])", "invalid number at line 1 column 37"},
      {R"([{"start":0,"end":1,"text":"a","x":"\uDC00"}, 1])",
       "invalid type: integer `1`, expected struct Line at line 1 column 47"},
      {R"([{"start" 1}])", "expected `:` at line 1 column 11"},
      {R"([{"start":0,"end":1,"text":"a"}] x)", "trailing characters at line 1 column 34"},
  };
  for (const auto& c : cases) {
    auto lines = read_lines(c.in);
    EXPECT_EQ(lines ? "ok" : lines.error().text(), c.text) << c.in;
  }
}

TEST(JsonReader, OptionalStringsTakeNull) {
  auto read =
      [](std::string_view text) -> Result<std::vector<std::optional<std::string>>, JsonError> {
    JsonReader r(text);
    TOVU_TRY(r.begin_array());
    std::vector<std::optional<std::string>> slots;
    while (true) {
      TOVU_ASSIGN(bool more, r.next_element());
      if (!more) break;
      // read_null answers false and leaves the value in place when it is something else, so
      // read_string can follow. A leading `n` commits it to null: `nil` fails at its `i`, column
      // 8, and never reaches read_string.
      TOVU_ASSIGN(bool null, r.read_null());
      if (null) {
        slots.emplace_back();
      } else {
        TOVU_ASSIGN(std::string s, r.read_string());
        slots.emplace_back(std::move(s));
      }
    }
    TOVU_TRY(r.end_array());
    TOVU_TRY(r.finish());
    return slots;
  };
  auto ok = read("[\"Hola\", null, \"\"]");
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(*ok, (std::vector<std::optional<std::string>>{"Hola", std::nullopt, ""}));
  auto bad = read("[\"a\", nil]");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "expected ident at line 1 column 8");
}

// chain_text joins the outer context and the wrapped cause with a colon, while plain_text gives
// the outermost message alone. An error without a position must not gain an "at line" suffix.
TEST(JsonError, TextAndMessages) {
  const JsonError at{json_missing_field("words"), JsonPosition{1, 2}};
  const Error e = error_with_context("parakeet JSON", wrap_json_error(at));
  EXPECT_EQ(e.chain_text(), "parakeet JSON: missing field `words` at line 1 column 2");
  EXPECT_EQ(e.plain_text(), "parakeet JSON");
  EXPECT_EQ(wrap_json_error(JsonError{"x", std::nullopt}).chain_text(), "x");

  // The wording depends on how many names are allowed: none, one, two joined by "or", and from
  // three a list after "one of".
  const std::string_view one[] = {"a"}, two[] = {"a", "b"}, three[] = {"a", "b", "c"};
  EXPECT_EQ(json_unknown_field("z", {}), "unknown field `z`, there are no fields");
  EXPECT_EQ(json_unknown_field("z", one), "unknown field `z`, expected `a`");
  EXPECT_EQ(json_unknown_field("z", two), "unknown field `z`, expected `a` or `b`");
  EXPECT_EQ(json_unknown_field("z", three), "unknown field `z`, expected one of `a`, `b`, `c`");
}

}  // namespace
}  // namespace tovu
