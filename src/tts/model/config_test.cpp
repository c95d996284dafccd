/*
 * Checks how configuration text becomes a Config or an error with an exact message, path and
 * position. Most value cases take one realistic configuration, swap a line through with_line, and
 * then go to read_ok for field checks or to expect_errors for a comparison of the full error text.
 * Document and section cases mostly use short texts of their own. Expected lines and columns
 * depend on the layout of the shared configuration, so adding or removing a line there shifts
 * them.
 */
#include "tts/model/config.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "tts/model/config_test_data.h"

namespace tovu::tts::model {
namespace {

// The realistic configuration with one line replaced; `line` must occur once.
// Positions in the expected messages are those of testdata/config.yaml.
std::string with_line(std::string_view line, std::string_view replacement) {
  std::string text = realistic_config_text();
  // The added newline ties the match to the end of a line, so "hidden_scale: 4" cannot match the
  // front of a longer number. The start is not tied: callers pass the indentation to tell nesting
  // levels apart.
  size_t at = text.find(std::string(line) + "\n");
  EXPECT_NE(at, std::string::npos) << line;
  // When the first search fails, at + 1 wraps from npos to 0, and this search finds nothing
  // either, so a missing line is reported once. These are EXPECT checks because the fatal ASSERT
  // forms cannot be used in a function that returns a value.
  EXPECT_EQ(text.find(std::string(line) + "\n", at + 1), std::string::npos) << line;
  // Replaces the line without its newline, so the following line stays separate. A replacement
  // with newlines of its own pushes later lines down. Calling replace at npos would throw, hence
  // the condition.
  if (at != std::string::npos) text.replace(at, line.size(), replacement);
  return text;
}

Config read_ok(std::string_view text) {
  auto config = deserialize_config(text);
  // The streamed part is evaluated only when the check fails, so error() is not called on a
  // successful read.
  EXPECT_TRUE(config) << text << "\n-> " << config.error().text();
  // After a failed read the caller gets a default Config and goes on, so its field checks may add
  // further failures; the first one, with the input and the error text, is the one to look at.
  return config ? *config : Config{};
}

TEST(Config, RealisticFileReadsIntoTheRecords) {
  Config c = read_ok(realistic_config_text());
  EXPECT_EQ(c.flow_lm.dtype, "float32");
  EXPECT_EQ(c.flow_lm.flow.dim, 512u);
  EXPECT_EQ(c.flow_lm.flow.depth, 6u);
  EXPECT_EQ(c.flow_lm.transformer.hidden_scale, 4u);
  EXPECT_EQ(c.flow_lm.transformer.max_period, 10000u);
  EXPECT_EQ(c.flow_lm.transformer.d_model, 1024u);
  EXPECT_EQ(c.flow_lm.transformer.num_heads, 16u);
  EXPECT_EQ(c.flow_lm.transformer.num_layers, 6u);
  EXPECT_EQ(c.flow_lm.lookup_table.dim, 1024u);
  EXPECT_EQ(c.flow_lm.lookup_table.n_bins, 4000u);
  EXPECT_EQ(c.flow_lm.lookup_table.tokenizer, "sentencepiece");
  EXPECT_EQ(c.flow_lm.lookup_table.tokenizer_path, "tokenizer.model");
  // An explicit null in the text gives an empty optional. Leaving the key out is accepted as well,
  // which ValueFormsThatRead relies on when it replaces this line with another key.
  EXPECT_EQ(c.flow_lm.weights_path, std::nullopt);
  // The realistic text does not hold this key: ValueFormsThatRead adds it without causing a
  // duplicate field error. False is thus the default for a missing key.
  EXPECT_FALSE(c.flow_lm.insert_bos_before_voice);

  EXPECT_EQ(c.mimi.dtype, "float32");
  EXPECT_EQ(c.mimi.sample_rate, 24000u);
  EXPECT_EQ(c.mimi.channels, 1u);
  EXPECT_EQ(c.mimi.frame_rate, 12.5);
  EXPECT_EQ(c.mimi.inner_dim, std::nullopt);
  // Absent from the text, unlike inner_dim, which is written as "~". Both ways give nullopt.
  EXPECT_EQ(c.mimi.outer_dim, std::nullopt);
  EXPECT_EQ(c.mimi.seanet.dimension, 512u);
  EXPECT_EQ(c.mimi.seanet.channels, 1u);
  EXPECT_EQ(c.mimi.seanet.n_filters, 64u);
  EXPECT_EQ(c.mimi.seanet.n_residual_layers, 1u);
  // The extra parentheses are needed because the preprocessor would otherwise split the braced
  // list at its commas into several macro arguments.
  EXPECT_EQ(c.mimi.seanet.ratios, (std::vector<uint64_t>{8, 6, 5, 4}));
  EXPECT_EQ(c.mimi.seanet.kernel_size, 7u);
  EXPECT_EQ(c.mimi.seanet.residual_kernel_size, 3u);
  EXPECT_EQ(c.mimi.seanet.last_kernel_size, 7u);
  EXPECT_EQ(c.mimi.seanet.dilation_base, 2u);
  EXPECT_EQ(c.mimi.seanet.pad_mode, "constant");
  EXPECT_EQ(c.mimi.seanet.compress, 2u);
  EXPECT_EQ(c.mimi.transformer.d_model, 512u);
  EXPECT_EQ(c.mimi.transformer.input_dimension, 512u);
  EXPECT_EQ(c.mimi.transformer.output_dimensions, (std::vector<uint64_t>{512}));
  EXPECT_EQ(c.mimi.transformer.num_heads, 8u);
  EXPECT_EQ(c.mimi.transformer.num_layers, 8u);
  // Exact equality works although 0.01 has no exact binary form, because the reader and the
  // compiler round it to the same double.
  EXPECT_EQ(c.mimi.transformer.layer_scale, 0.01);
  EXPECT_EQ(c.mimi.transformer.context, 250u);
  // Another default: the key is missing from this section of the text, and a later test adds it to
  // get 5000.0. The max_period of the flow_lm transformer is a separate integer field that the
  // text does set.
  EXPECT_EQ(c.mimi.transformer.max_period, 10000.0);
  EXPECT_EQ(c.mimi.transformer.dim_feedforward, 2048u);
  EXPECT_EQ(c.mimi.quantizer.dimension, 32u);
  EXPECT_EQ(c.mimi.quantizer.output_dimension, 512u);
  EXPECT_EQ(c.mimi.weights_path, std::nullopt);

  EXPECT_EQ(c.weights_path, "model.safetensors");
  EXPECT_EQ(c.weights_path_without_voice_cloning, std::nullopt);
}

// Sections and keys come in a different order from the realistic text, mixed with undeclared keys
// whose contents would not fit a declared field, such as a list holding -1 under ratios2. The key
// "unknown" occurs twice without an error, so the duplicate check covers declared keys only. The
// root weights_path is left out, which shows that it is optional.
TEST(Config, KeysInAnyOrderAndUndeclaredKeysAtAnyLevelAreSkipped) {
  Config c = read_ok(R"(
anchor: &bad [x]
unused: {deep: [1, {x: !!binary abc}], also: *bad}
mimi:
  quantizer: {output_dimension: 2, dimension: 1, extra: [[[]]]}
  transformer:
    dim_feedforward: 8
    context: 4
    layer_scale: 1
    num_layers: 1
    num_heads: 1
    output_dimensions: []
    input_dimension: 2
    d_model: 2
    Max_period: not read
  seanet:
    compress: 1
    pad_mode: replicate
    dilation_base: 1
    last_kernel_size: 1
    residual_kernel_size: 1
    kernel_size: 1
    ratios:
    n_residual_layers: 1
    n_filters: 1
    channels: 1
    dimension: 1
    ratios2: [-1]
  dtype: f32
  sample_rate: 1
  channels: 1
  frame_rate: 1
flow_lm:
  lookup_table: {tokenizer_path: t, tokenizer: s, n_bins: 1, dim: 1}
  transformer: {num_layers: 1, num_heads: 1, d_model: 1, max_period: 1, hidden_scale: 1}
  flow: {depth: 1, dim: 1}
  dtype:
  unknown: 1
  unknown: 2
)");
  // A required string with nothing after the colon reads as empty text. The same form gives
  // nullopt for an optional string such as weights_path.
  EXPECT_EQ(c.flow_lm.dtype, "");
  EXPECT_EQ(c.mimi.quantizer.output_dimension, 2u);
  EXPECT_EQ(c.mimi.transformer.output_dimensions, std::vector<uint64_t>{});
  // Key names are matched with case, so "Max_period" is skipped as undeclared and the default
  // applies.
  EXPECT_EQ(c.mimi.transformer.max_period, 10000.0);
  // A list key with no value reads as an empty list, just as "[]" does for output_dimensions. An
  // explicit "~" is refused instead; see "list as null" in ValueErrors.
  EXPECT_EQ(c.mimi.seanet.ratios, std::vector<uint64_t>{});
  EXPECT_EQ(c.mimi.seanet.pad_mode, "replicate");
  EXPECT_EQ(c.mimi.frame_rate, 1.0);
}

// Gathers the accepted spellings, many of which have a refused neighbour in ValueErrors. For
// example, 012 is a valid float while 0512 is not a valid integer, 1e-400 underflows to 0.0 while
// 1e400 is an error, and a block scalar reads as an integer only in literal style with the !!int
// tag.
TEST(Config, ValueFormsThatRead) {
  struct Case {
    // Views are enough here because every row uses string literals, which live as long as the
    // program.
    std::string_view line, replacement;
    std::function<void(const Config&)> check;
  };
  // The first rows spell 512 in different bases: 0x200 is 2 * 256, 0o1000 is 8^3 and 0b1000000000
  // is 2^9. The dtype row matches two lines because both main sections hold a dtype of float32,
  // and the following "flow:" picks the one in flow_lm. Quoting or a !!str tag turns a null form
  // into ordinary text, so 'null' and !!str ~ give strings rather than nullopt.
  const Case cases[] = {
      {"    hidden_scale: 4", "    hidden_scale: 512",
       [](const Config& c) { EXPECT_EQ(c.flow_lm.transformer.hidden_scale, 512u); }},
      {"    hidden_scale: 4", "    hidden_scale: +512",
       [](const Config& c) { EXPECT_EQ(c.flow_lm.transformer.hidden_scale, 512u); }},
      {"    hidden_scale: 4", "    hidden_scale: 0x200",
       [](const Config& c) { EXPECT_EQ(c.flow_lm.transformer.hidden_scale, 512u); }},
      {"    hidden_scale: 4", "    hidden_scale: 0o1000",
       [](const Config& c) { EXPECT_EQ(c.flow_lm.transformer.hidden_scale, 512u); }},
      {"    hidden_scale: 4", "    hidden_scale: 0b1000000000",
       [](const Config& c) { EXPECT_EQ(c.flow_lm.transformer.hidden_scale, 512u); }},
      {"    hidden_scale: 4", "    hidden_scale: 18446744073709551615",
       [](const Config& c) { EXPECT_EQ(c.flow_lm.transformer.hidden_scale, UINT64_MAX); }},
      {"    hidden_scale: 4", "    hidden_scale: !!int |-\n      7",
       [](const Config& c) { EXPECT_EQ(c.flow_lm.transformer.hidden_scale, 7u); }},
      {"    compress: 2", "    compress: 0",
       [](const Config& c) { EXPECT_EQ(c.mimi.seanet.compress, 0u); }},
      {"  dtype: float32\n  flow:", "  dtype: 123\n  flow:",
       [](const Config& c) { EXPECT_EQ(c.flow_lm.dtype, "123"); }},
      {"  weights_path: null", "  weights_path: ~",
       [](const Config& c) { EXPECT_EQ(c.flow_lm.weights_path, std::nullopt); }},
      {"  weights_path: null", "  weights_path: NULL",
       [](const Config& c) { EXPECT_EQ(c.flow_lm.weights_path, std::nullopt); }},
      {"  weights_path: null",
       "  weights_path:", [](const Config& c) { EXPECT_EQ(c.flow_lm.weights_path, std::nullopt); }},
      {"  weights_path: null", "  weights_path: !!null Null",
       [](const Config& c) { EXPECT_EQ(c.flow_lm.weights_path, std::nullopt); }},
      {"  weights_path: null", "  weights_path: 'null'",
       [](const Config& c) { EXPECT_EQ(c.flow_lm.weights_path, "null"); }},
      {"  weights_path: null", "  weights_path: !!str ~",
       [](const Config& c) { EXPECT_EQ(c.flow_lm.weights_path, "~"); }},
      {"  weights_path: null", "  insert_bos_before_voice: True",
       [](const Config& c) { EXPECT_TRUE(c.flow_lm.insert_bos_before_voice); }},
      {"  weights_path: null", "  insert_bos_before_voice: FALSE",
       [](const Config& c) { EXPECT_FALSE(c.flow_lm.insert_bos_before_voice); }},
      {"  inner_dim: ~", "  inner_dim: null",
       [](const Config& c) { EXPECT_EQ(c.mimi.inner_dim, std::nullopt); }},
      {"  inner_dim: ~",
       "  inner_dim:", [](const Config& c) { EXPECT_EQ(c.mimi.inner_dim, std::nullopt); }},
      {"  inner_dim: ~", "  inner_dim: 0x10\n  outer_dim: 7",
       [](const Config& c) {
         // The replacement holds two lines, so it sets inner_dim to 0x10 = 16 and also adds the
         // outer_dim key that the text lacks.
         EXPECT_EQ(c.mimi.inner_dim, 16u);
         EXPECT_EQ(c.mimi.outer_dim, 7u);
       }},
      {"  frame_rate: 12.5", "  frame_rate: 12",
       [](const Config& c) { EXPECT_EQ(c.mimi.frame_rate, 12.0); }},
      {"  frame_rate: 12.5", "  frame_rate: +1e3",
       [](const Config& c) { EXPECT_EQ(c.mimi.frame_rate, 1000.0); }},
      {"  frame_rate: 12.5", "  frame_rate: -.5",
       [](const Config& c) { EXPECT_EQ(c.mimi.frame_rate, -0.5); }},
      {"  frame_rate: 12.5", "  frame_rate: 012",
       [](const Config& c) { EXPECT_EQ(c.mimi.frame_rate, 12.0); }},
      {"  frame_rate: 12.5", "  frame_rate: 1e-400",
       [](const Config& c) { EXPECT_EQ(c.mimi.frame_rate, 0.0); }},
      {"  frame_rate: 12.5", "  frame_rate: .inf",
       [](const Config& c) { EXPECT_EQ(c.mimi.frame_rate, INFINITY); }},
      {"  frame_rate: 12.5", "  frame_rate: +.Inf",
       [](const Config& c) { EXPECT_EQ(c.mimi.frame_rate, INFINITY); }},
      {"  frame_rate: 12.5", "  frame_rate: -.INF",
       [](const Config& c) { EXPECT_EQ(c.mimi.frame_rate, -INFINITY); }},
      {"  frame_rate: 12.5", "  frame_rate: .NaN",
       [](const Config& c) { EXPECT_TRUE(std::isnan(c.mimi.frame_rate)); }},
      {"    context: 250", "    context: 250\n    max_period: 5000",
       [](const Config& c) { EXPECT_EQ(c.mimi.transformer.max_period, 5000.0); }},
      {"    context: 250", "    context: 250\n    max_period: 5000.5",
       [](const Config& c) { EXPECT_EQ(c.mimi.transformer.max_period, 5000.5); }},
      {"    ratios: [8, 6, 5, 4]", "    ratios: []",
       [](const Config& c) { EXPECT_TRUE(c.mimi.seanet.ratios.empty()); }},
      {"    ratios: [8, 6, 5, 4]", "    ratios:\n      - 3\n      - 0x2",
       [](const Config& c) {
         // Block style gives the same kind of list as brackets, and its items accept the integer
         // prefixes too, so 0x2 reads as 2.
         EXPECT_EQ(c.mimi.seanet.ratios, (std::vector<uint64_t>{3, 2}));
       }},
      {"    output_dimensions: [512]", "    output_dimensions:",
       [](const Config& c) { EXPECT_TRUE(c.mimi.transformer.output_dimensions.empty()); }},
      {"    pad_mode: constant", "    pad_mode: \"tab\\there\"",
       [](const Config& c) { EXPECT_EQ(c.mimi.seanet.pad_mode, "tab\there"); }},
  };
  for (const Case& c : cases) {
    // Many rows share the same original line, so the replacement is what identifies the failing
    // one.
    SCOPED_TRACE(c.replacement);
    c.check(read_ok(with_line(c.line, c.replacement)));
  }
}

TEST(Config, SectionsAndValuesThroughAliases) {
  // The definitions go in front because an alias can only refer to an anchor that came earlier in
  // the document. They sit under the undeclared key "defs", so the reader skips them as
  // configuration while their anchors stay usable.
  std::string text = "defs:\n  - &flow {dim: 3, depth: 4}\n  - &n 9\n  - &r [1, 2]\n" +
                     with_line("  flow:\n    dim: 512\n    depth: 6", "  flow: *flow");
  // The counts 11 and 20 are the lengths of the searched texts, "compress: 2" and "ratios: [8, 6,
  // 5, 4]", and must change with them. If a text is not found, replace throws and the test fails.
  text = text.replace(text.find("compress: 2"), 11, "compress: *n");
  text = text.replace(text.find("ratios: [8, 6, 5, 4]"), 20, "ratios: *r");
  Config c = read_ok(text);
  // One alias stands for a whole section, one for a single number and one for a list, so all three
  // kinds of node are followed to their anchors.
  EXPECT_EQ(c.flow_lm.flow.dim, 3u);
  EXPECT_EQ(c.flow_lm.flow.depth, 4u);
  EXPECT_EQ(c.mimi.seanet.compress, 9u);
  EXPECT_EQ(c.mimi.seanet.ratios, (std::vector<uint64_t>{1, 2}));
}

struct ErrorCase {
  std::string_view name;
  // Owned rather than viewed, because many inputs are put together at run time by with_line or by
  // adding to the realistic text.
  std::string text;
  // The complete result of ConfigError::text(), including path prefix and position suffix where
  // they apply.
  std::string expected;
};

void expect_errors(const std::vector<ErrorCase>& cases) {
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = deserialize_config(c.text);
    // Fatal, since error() must not be read from a successful result. It leaves this function and
    // skips the remaining cases, whereas a wrong text below is recorded and the loop continues.
    ASSERT_FALSE(config) << c.text;
    EXPECT_EQ(config.error().text(), c.expected);
  }
}

// Covers errors tied to the root or to the YAML text itself, so no path is printed. A suffix is
// also missing when the root starts at the very beginning, as in "root at the start"; one comment
// line ahead of it is enough to bring the position back.
TEST(Config, DocumentErrors) {
  expect_errors({
      {"empty file", "", "missing field `flow_lm`"},
      {"only comments", "# nothing\n# here\n", "missing field `flow_lm` at line 3 column 1"},
      {"root mapping after a comment line", "# model\nweights_path: x\n",
       "missing field `flow_lm` at line 2 column 1"},
      {"root at the start", "weights_path: x\n", "missing field `flow_lm`"},
      {"root as sequence", "- flow_lm\n- mimi\n", "invalid type: sequence, expected struct Config"},
      {"root as text", "flow_lm\n", "invalid type: string \"flow_lm\", expected struct Config"},
      {"second document", realistic_config_text() + "---\n",
       "deserializing from YAML containing more than one document is not supported"},
      {"second document after an end marker", realistic_config_text() + "...\n---\nflow_lm: 1\n",
       "deserializing from YAML containing more than one document is not supported"},
      {"syntax error", "flow_lm:\n  dtype: x\n  flow: {dim: 1\n",
       "did not find expected ',' or '}' at line 4 column 1"},
      {"syntax error after the document", realistic_config_text() + "...\n]\n",
       "did not find expected <document start> at line 51 column 1"},
      {"undefined anchor in an undeclared key", realistic_config_text() + "extra: *nowhere\n",
       "unknown anchor `nowhere` at line 50 column 8"},
      {"undefined anchor", "flow_lm: *nope\n", "unknown anchor `nope` at line 1 column 10"},
      {"invalid UTF-8", "flow_lm:\n  dtype: caf\xE9\n",
       "incomplete UTF-8 octet sequence at line 2 column 13"},
      {"control character", std::string("flow_lm: \x01\n"),
       "control characters are not allowed at line 1 column 10"},
  });
}

// Most of these texts lack other required keys as well, so they also fix the order of checks:
// values are read, and their errors returned, before a section looks for missing keys. In
// "flow_lm: {flow: {}}" the inner missing dim is reported, not the missing dtype of flow_lm.
TEST(Config, SectionErrors) {
  expect_errors({
      {"section as sequence", "flow_lm:\n  - dtype\n",
       "flow_lm: invalid type: sequence, expected struct FlowLMConfig at line 2 column 3"},
      {"section left empty", "flow_lm:\nmimi: {}\n",
       "flow_lm: missing field `dtype` at line 1 column 9"},
      {"section as quoted empty text", "flow_lm: ''\n",
       "flow_lm: invalid type: string \"\", expected struct FlowLMConfig at line 1 column 10"},
      {"section as number", "flow_lm: 5\n",
       "flow_lm: invalid type: integer `5`, expected struct FlowLMConfig at line 1 column 10"},
      {"missing key reported at the mapping", "flow_lm:\n  dtype: x\n  flow:\n    dim: 1\n",
       "flow_lm.flow: missing field `depth` at line 4 column 5"},
      {"first missing key in declaration order", "flow_lm: {flow: {}}\n",
       "flow_lm.flow: missing field `dim` at line 1 column 17"},
      {"known key twice", "flow_lm:\n  dtype: a\n  dtype: a\n",
       "flow_lm: duplicate field `dtype` at line 2 column 3"},
      {"key differing in case", "flow_lm:\n  Dtype: a\n",
       "flow_lm: missing field `dtype` at line 2 column 3"},
      {"merge key merges nothing", "base: &b {dim: 1, depth: 2}\nflow_lm:\n  flow:\n    <<: *b\n",
       "flow_lm.flow: missing field `dim` at line 4 column 5"},
      {"mapping as key", "flow_lm:\n  ? {a: 1}\n  : x\n",
       "flow_lm: invalid type: map, expected field identifier at line 2 column 5"},
      {"sequence as key", "flow_lm:\n  ? [dtype]\n  : x\n",
       "flow_lm: invalid type: sequence, expected field identifier at line 2 column 5"},
      {"alias key", "k: &k dim\nflow_lm:\n  flow:\n    *k : 1.5\n",
       "flow_lm.flow.?: invalid type: floating point `1.5`, expected u64 at line 4 column 10"},
      {"section through an alias", "defs: &f {dim: 1}\nflow_lm:\n  flow: *f\n",
       "flow_lm.flow: missing field `depth` at line 1 column 7"},
      {"error inside an aliased section", "defs: &f\n  dim: 1\n  depth: x\nflow_lm:\n  flow: *f\n",
       "flow_lm.flow.depth: invalid type: string \"x\", expected u64 at line 3 column 10"},
      {"codec section left empty", "mimi:\n", "mimi: missing field `dtype` at line 1 column 6"},
      {"seanet left empty", "mimi:\n  seanet:\n  dtype: x\n",
       "mimi.seanet: missing field `dimension` at line 2 column 10"},
      {"codec transformer left empty", "mimi:\n  transformer:\n",
       "mimi.transformer: missing field `d_model` at line 2 column 15"},
      {"quantizer left empty", "mimi:\n  quantizer:\n",
       "mimi.quantizer: missing field `dimension` at line 2 column 13"},
      {"seanet as sequence", "mimi:\n  seanet: [1, 2]\n",
       "mimi.seanet: invalid type: sequence, expected struct SEANetConfig at line 2 column 11"},
      {"seanet as text", "mimi:\n  seanet: big\n",
       "mimi.seanet: invalid type: string \"big\", expected struct SEANetConfig at line 2 column "
       "11"},
      {"transformer as sequence", "mimi:\n  transformer: [1]\n",
       "mimi.transformer: invalid type: sequence, expected struct MimiTransformerConfig at line 2 "
       "column 16"},
      {"codec section as sequence", "mimi: [1]\n",
       "mimi: invalid type: sequence, expected struct MimiConfig at line 1 column 7"},
      {"flow section as number", "flow_lm: {flow: 3}\n",
       "flow_lm.flow: invalid type: integer `3`, expected struct FlowConfig at line 1 column 17"},
      {"flow transformer as sequence", "flow_lm: {transformer: []}\n",
       "flow_lm.transformer: invalid type: sequence, expected struct FlowLMTransformerConfig at "
       "line 1 column 24"},
      {"quantizer as text", "mimi: {quantizer: x}\n",
       "mimi.quantizer: invalid type: string \"x\", expected struct QuantizerConfig at line 1 "
       "column 19"},
      {"lookup table as sequence", "flow_lm:\n  lookup_table: []\n",
       "flow_lm.lookup_table: invalid type: sequence, expected struct LookupTableConfig at line 2 "
       "column 17"},
      {"flow-LM transformer as boolean", "flow_lm:\n  transformer: true\n",
       "flow_lm.transformer: invalid type: boolean `true`, expected struct "
       "FlowLMTransformerConfig at line 2 column 16"},
      {"ratios twice", "mimi:\n  seanet:\n    ratios: [1]\n    ratios: [1]\n",
       "mimi.seanet: duplicate field `ratios` at line 3 column 5"},
      {"values are read before missing keys are looked for",
       "mimi:\n  seanet:\n    ratios: [8, 6, x]\n",
       "mimi.seanet.ratios[2]: invalid type: string \"x\", expected u64 at line 3 column 20"},
  });
}

TEST(Config, ValueErrors) {
  // Puts the value in place of the 4 in the flow_lm transformer; the value may continue on further
  // lines, as the block scalar rows do.
  auto hidden = [](std::string_view value) {
    return with_line("    hidden_scale: 4", fmt::format("    hidden_scale: {}", value));
  };
  // The position is constant because the value always starts after four spaces, the 13 characters
  // of "hidden_scale:" and one space, which is column 19. An empty value is placed right after the
  // colon, at column 18, so that row writes out its whole message.
  auto hidden_error = [](std::string_view found) {
    return fmt::format(
        "flow_lm.transformer.hidden_scale: invalid type: {}, expected u64 at line 8 column 19",
        found);
  };
  auto frame_rate = [](std::string_view value) {
    return with_line("  frame_rate: 12.5", fmt::format("  frame_rate: {}", value));
  };
  // Same scheme for a float field: two spaces, the 11 characters of "frame_rate:" and a space put
  // the value at column 15.
  auto frame_rate_error = [](std::string_view found) {
    return fmt::format("mimi.frame_rate: invalid type: {}, expected f64 at line 23 column 15",
                       found);
  };
  // Messages describe the value as resolved, not as written: -0x10 appears as -16 and 1e3 as
  // 1000.0, while forms that are not numbers, such as 0512 or 1_000, appear as strings. Both
  // 18446744073709551616 and 0x10000000000000000 are 2^64, one more than the largest u64, and even
  // 10^50 is printed with all its digits. The two !!null rows name the enclosing section and its
  // start, because that error begins without a position and the section's reader supplies one.
  std::vector<ErrorCase> cases = {
      {"leading zero", hidden("0512"), hidden_error("string \"0512\"")},
      {"negative", hidden("-1"), hidden_error("integer `-1`")},
      {"negative hexadecimal", hidden("-0x10"), hidden_error("integer `-16`")},
      {"decimal point", hidden("512.0"), hidden_error("floating point `512.0`")},
      {"exponent", hidden("1e3"), hidden_error("floating point `1000.0`")},
      {"separators", hidden("1_000"), hidden_error("string \"1_000\"")},
      {"uppercase prefix", hidden("0X200"), hidden_error("string \"0X200\"")},
      {"sign after prefix", hidden("0x+5"), hidden_error("string \"0x+5\"")},
      {"doubled sign", hidden("++5"), hidden_error("string \"++5\"")},
      {"quoted", hidden("'512'"), hidden_error("string \"512\"")},
      {"double quoted", hidden("\"512\""), hidden_error("string \"512\"")},
      {"literal block without tag", hidden("|-\n      7"), hidden_error("string \"7\"")},
      {"folded block with tag", hidden("!!int >-\n      7"), hidden_error("string \"7\"")},
      {"just above 64 bits", hidden("18446744073709551616"),
       hidden_error("integer `18446744073709551616`")},
      {"hexadecimal above 64 bits", hidden("0x10000000000000000"),
       hidden_error("integer `18446744073709551616`")},
      {"far above 128 bits", hidden("1" + std::string(50, '0')),
       hidden_error("integer `1" + std::string(50, '0') + "`")},
      {"null", hidden("~"), hidden_error("unit value")},
      {"empty", hidden(""),
       "flow_lm.transformer.hidden_scale: invalid type: unit value, expected u64 at line 8 column "
       "18"},
      {"boolean", hidden("false"), hidden_error("boolean `false`")},
      {"sequence", hidden("[4]"), hidden_error("sequence")},
      {"map", hidden("{a: 4}"), hidden_error("map")},
      {"special characters escaped", hidden("\"a\\\"b\\\\c\\n\\x01\""),
       hidden_error("string \"a\\\"b\\\\c\\n\\u{1}\"")},
      {"flow-LM max_period as float", with_line("    max_period: 10000", "    max_period: 10000.0"),
       "flow_lm.transformer.max_period: invalid type: floating point `10000.0`, expected u64 at "
       "line 9 column 17"},
      {"compress as float", with_line("    compress: 2", "    compress: 2.0"),
       "mimi.seanet.compress: invalid type: floating point `2.0`, expected u64 at line 36 "
       "column 15"},
      {"list element at its path", with_line("    ratios: [8, 6, 5, 4]", "    ratios: [8, 6, -5]"),
       "mimi.seanet.ratios[2]: invalid type: integer `-5`, expected u64 at line 30 column 20"},
      {"list as scalar", with_line("    ratios: [8, 6, 5, 4]", "    ratios: 8"),
       "mimi.seanet.ratios: invalid type: integer `8`, expected a sequence at line 30 column 13"},
      {"list as map", with_line("    output_dimensions: [512]", "    output_dimensions: {a: 1}"),
       "mimi.transformer.output_dimensions: invalid type: map, expected a sequence at line 40 "
       "column 24"},
      {"list as null", with_line("    ratios: [8, 6, 5, 4]", "    ratios: ~"),
       "mimi.seanet.ratios: invalid type: unit value, expected a sequence at line 30 column 13"},
      {"quoted float", frame_rate("'12.5'"), frame_rate_error("string \"12.5\"")},
      {"hexadecimal float", frame_rate("0x10"), frame_rate_error("integer `16`")},
      {"float overflow", frame_rate("1e400"), frame_rate_error("string \"1e400\"")},
      {"inf without point", frame_rate("inf"), frame_rate_error("string \"inf\"")},
      {"nan with sign", frame_rate("-.nan"), frame_rate_error("string \"-.nan\"")},
      {"sign after plus", frame_rate("+-1.5"), frame_rate_error("string \"+-1.5\"")},
      {"float separators", frame_rate("1_0.5"), frame_rate_error("string \"1_0.5\"")},
      {"float null", frame_rate("~"), frame_rate_error("unit value")},
      {"max_period null does not fall back",
       with_line("    context: 250", "    context: 250\n    max_period:"),
       "mimi.transformer.max_period: invalid type: unit value, expected f64 at line 45 column 16"},
      {"boolean yes", with_line("  weights_path: null", "  insert_bos_before_voice: yes"),
       "flow_lm.insert_bos_before_voice: invalid type: string \"yes\", expected a boolean at line "
       "18 "
       "column 28"},
      {"boolean 1", with_line("  weights_path: null", "  insert_bos_before_voice: 1"),
       "flow_lm.insert_bos_before_voice: invalid type: integer `1`, expected a boolean at line 18 "
       "column 28"},
      {"boolean quoted", with_line("  weights_path: null", "  insert_bos_before_voice: 'true'"),
       "flow_lm.insert_bos_before_voice: invalid type: string \"true\", expected a boolean at line "
       "18 column 28"},
      {"text as sequence", with_line("    pad_mode: constant", "    pad_mode: [a]"),
       "mimi.seanet.pad_mode: invalid type: sequence, expected a string at line 35 column 15"},
      {"optional text as sequence",
       with_line("weights_path: model.safetensors", "weights_path: [a]"),
       "weights_path: invalid type: sequence, expected a string at line 49 column 15"},
      {"optional integer as quoted empty text", with_line("  inner_dim: ~", "  inner_dim: ''"),
       "mimi.inner_dim: invalid type: string \"\", expected u64 at line 24 column 14"},
      {"optional integer as float", with_line("  inner_dim: ~", "  inner_dim: 1.5"),
       "mimi.inner_dim: invalid type: floating point `1.5`, expected u64 at line 24 column 14"},
      {"null tag on another text", with_line("  weights_path: null", "  weights_path: !!null x"),
       "flow_lm: invalid value: string \"x\", expected null at line 3 column 3"},
      {"null tag on an empty text", with_line("  inner_dim: ~", "  inner_dim: !!null"),
       "mimi: invalid value: string \"\", expected null at line 20 column 3"},
  };
  expect_errors(cases);
}

TEST(Config, ErrorsCarryByteIndexAndBecomeSystemErrors) {
  // The accented letter takes two bytes in UTF-8 and occurs once before the failing value, which
  // makes byte counts and character counts differ.
  auto config =
      deserialize_config("flow_lm:\n  dtype: \xC3\xA9\n  flow: {dim: \"\xC3\xA9\", depth: 1}\n");
  ASSERT_FALSE(config);
  const ConfigError& e = config.error();
  // The message alone carries neither path nor position; text() adds them when the error is
  // rendered.
  EXPECT_EQ(e.message, "invalid type: string \"\xC3\xA9\", expected u64");
  EXPECT_EQ(e.path, "flow_lm.flow.dim");
  ASSERT_TRUE(e.position);
  // Counts bytes from the start of the input: 9 for the first line, 12 for the second including
  // the two-byte letter and newline, and 14 up to the opening quote, 35 in total. Line and column
  // also start at zero.
  EXPECT_EQ(e.position->index, 35u);
  EXPECT_EQ(e.position->line, 2u);
  EXPECT_EQ(e.position->column, 14u);

  Error error = error_with_context("loading LirraTTS from /models/de", wrap_yaml_error(e));
  EXPECT_EQ(
      error.chain_text(),
      "loading LirraTTS from /models/de: flow_lm.flow.dim: invalid type: string \"\xC3\xA9\", "
      "expected u64 at line 3 column 15");
}

TEST(Config, ExpectedNullDescribesTheValue) {
  // The quote inside the value is escaped, so the end of the quoted text in the message stays
  // clear.
  EXPECT_EQ(config_error_expected_null("a\"b").message,
            "invalid value: string \"a\\\"b\", expected null");
  // The byte 0xFF cannot occur in UTF-8, so the value is described by kind instead of being copied
  // into the message.
  EXPECT_EQ(config_error_expected_null("\xFF").message, "invalid value: byte array, expected null");
  // Stays unset so that an outer reader can fill it in, which is how the !!null rows of
  // ValueErrors get the position of their section.
  EXPECT_FALSE(config_error_expected_null("x").position);
}

}  // namespace
}  // namespace tovu::tts::model
