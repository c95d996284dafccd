/*
 * Feeds oversized, malformed and randomly edited text to deserialize_config and checks that it
 * ends in a record or a plausible error. The fixed cases compare the whole rendered error through
 * error_text, so path and position are checked along with the message. The random cases cannot
 * know their outcome, so expect_sane checks just the bounds that hold for every input.
 */
#include <gtest/gtest.h>

#include <random>

#include "tts/model/config.h"
#include "tts/model/config_test_data.h"

namespace tovu::tts::model {
namespace {

// Every read ends in a record or an error with a text whose position, if any,
// lies inside the input.
void expect_sane(std::string_view text) {
  auto config = deserialize_config(text);
  if (config) return;
  const ConfigError& e = config.error();
  EXPECT_FALSE(e.message.empty());
  if (e.position) {
    // An error at the end of the input may have an index equal to the size. Each line or column
    // step consumes at least one byte, so neither count can exceed the byte index.
    EXPECT_LE(e.position->index, text.size());
    EXPECT_LE(e.position->line, e.position->index);
    EXPECT_LE(e.position->column, e.position->index);
  }
}

std::string repeat(std::string_view part, size_t n) {
  std::string out;
  out.reserve(part.size() * n);
  for (size_t i = 0; i < n; ++i) out += part;
  return out;
}

std::string error_text(std::string_view text) {
  auto config = deserialize_config(text);
  // A successful read becomes the word "read", so an input that unexpectedly passes shows up as an
  // ordinary text mismatch.
  return config ? "read" : config.error().text();
}

TEST(ConfigHostileInput, DeepNestingIsRefusedQuickly) {
  EXPECT_EQ(error_text("x: " + repeat("[", 200000)), "nesting limit exceeded at line 1 column 131");
  EXPECT_EQ(error_text("x: " + repeat("{a: ", 200000)),
            "nesting limit exceeded at line 1 column 512");
  std::string block = "x:\n";
  for (size_t depth = 1; depth < 1000; ++depth) block += std::string(depth, ' ') + "- \n";
  EXPECT_EQ(error_text(block), "nesting limit exceeded at line 129 column 129");
}

TEST(ConfigHostileInput, AliasBombsAreNeverExpanded) {
  // Each list names the previous one ten times, so writing out a39 in full would take 10^40
  // scalars from only 40 lines of text.
  std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 40; ++i) {
    bomb += fmt::format("a{}: &a{} [", i, i) + repeat(fmt::format("*a{}, ", i - 1), 9) +
            fmt::format("*a{}]\n", i - 1);
  }
  EXPECT_EQ(error_text(bomb + "flow_lm: *a39\n"),
            "flow_lm: invalid type: sequence, expected struct FlowLMConfig at line 40 column 6");
  EXPECT_EQ(error_text(bomb + "mimi: {seanet: {ratios: *a39}}\n"),
            "mimi.seanet.ratios[0]: invalid type: sequence, expected u64 at line 39 column 6");
  EXPECT_EQ(error_text(bomb + "flow_lm: {weights_path: *a39}\n"),
            "flow_lm.weights_path: invalid type: sequence, expected a string at line 40 column 6");

  // Many aliases to one scalar are read one by one.
  std::string many = "n: &n 3\n" + realistic_config_text();
  size_t at = many.find("[8, 6, 5, 4]");
  many.replace(at, 12, "[" + repeat("*n, ", 100000) + "*n]");
  auto config = deserialize_config(many);
  ASSERT_TRUE(config) << config.error().text();
  EXPECT_EQ(config->mimi.seanet.ratios.size(), 100001u);
}

TEST(ConfigHostileInput, HugeNumbersAndBadBytesAreErrors) {
  std::string huge = repeat("9", 100000);
  EXPECT_EQ(
      error_text("flow_lm: {flow: {dim: " + huge + "}}"),
      "flow_lm.flow.dim: invalid type: integer `" + huge + "`, expected u64 at line 1 column 23");
  EXPECT_EQ(error_text("mimi: {frame_rate: " + huge + ".5e99999999999999999999}"),
            "mimi.frame_rate: invalid type: string \"" + huge +
                ".5e99999999999999999999\", expected f64 at line 1 column 20");
  // The explicit length of 23 keeps the bytes after the embedded NUL, where a plain literal would
  // end the string.
  EXPECT_EQ(error_text(std::string("flow_lm: {dtype: \"a\0b\"}", 23)),
            "control characters are not allowed at line 1 column 20");
  EXPECT_EQ(error_text("flow_lm: {dtype: \xED\xA0\x80}"),
            "invalid Unicode character at line 1 column 18");
  EXPECT_EQ(error_text("flow_lm: {dtype: \"\\uD800\"}"),
            "found invalid Unicode character escape code at line 1 column 21");
  EXPECT_EQ(error_text("\xFF\xFE"
                       "f\0l\0o\0w\0"),
            "invalid leading UTF-8 octet");
}

// Random edits of valid configurations: whatever comes out, reading ends with
// a record or an error, never a crash or a hang.
TEST(ConfigHostileInput, RandomEditsOfValidFiles) {
  const std::string seeds[] = {
      realistic_config_text(),
      "defs: [&f {dim: 1, depth: 2}, &n 4]\n"
      "flow_lm: {dtype: f, flow: *f, transformer: {hidden_scale: *n, max_period: 1, d_model: 2,"
      " num_heads: 1, num_layers: 1}, lookup_table: {dim: 1, n_bins: 1, tokenizer: a,"
      " tokenizer_path: b}, insert_bos_before_voice: true}\n",
      "mimi:\n  seanet:\n    ratios:\n      - 0x8\n      - !!int |-\n        6\n  inner_dim: "
      "!!null ~\n"
      "  frame_rate: .inf\n---\n",
  };
  const std::string_view tokens[] = {
      ":",   "- ",    "[",      "]",       "{",     "}",
      "&a ", "*a",    "!!int ", "!!null ", "|",     ">-",
      "'",   "\"",    "\n",     "  ",      "---\n", "...",
      "0x",  "1e400", "\xFF",   "\xC3",    "~",     "<<: ",
      "? ",  "#",     ",",      "\t",      "\r",    std::string_view("\0", 1),
      "-",   ".",     "\\u",    "%YAML ",  "!<x> ", "9999999999999999999999999"};
  // The fixed seed makes a failing round repeatable with the same standard library; the
  // distribution's mapping may differ between libraries.
  std::mt19937 random(20240611);
  // Needs n > 0, because n - 1 would wrap to the largest size_t. The edit loop therefore stops
  // once an erase has emptied the text.
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random); };
  for (int round = 0; round < 20000; ++round) {
    std::string text = seeds[pick(std::size(seeds))];
    for (size_t edits = 1 + pick(4); edits > 0 && !text.empty(); --edits) {
      size_t at = pick(text.size());
      switch (pick(4)) {
        case 0:
          text[at] = static_cast<char>(pick(256));
          break;
        case 1:
          text.erase(at, 1 + pick(16));
          break;
        case 2:
          // substr returns a copy and cuts the length at the end of the text, so a piece can be
          // inserted back into its own source.
          text.insert(at, text.substr(pick(text.size()), 1 + pick(32)));
          break;
        default:
          text.insert(at, tokens[pick(std::size(tokens))]);
      }
    }
    SCOPED_TRACE(text);
    expect_sane(text);
    // Stops at the first failing text, which the trace prints, to avoid flooding the output.
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace tovu::tts::model
