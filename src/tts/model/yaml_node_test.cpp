/*
 * Parses short YAML texts and checks the resulting trees, positions and errors, then how scalars
 * are described. Expected positions are counted by hand from the text, with the byte index apart
 * from the column, so texts with multi-byte characters tell the two counts apart. Mappings keep
 * keys and values in one list, which is why values are fetched at odd positions throughout.
 */
#include "tts/model/yaml_node.h"

#include <gtest/gtest.h>

#include "tts/model/yaml_scalar.h"

namespace tovu::tts::model {
namespace {

const YamlNode& item(const YamlDocument& doc, const YamlNode& parent, size_t i) {
  // The checked access throws for a child that does not exist, so a short list fails the test
  // instead of reading out of bounds.
  return doc.node(parent.items.at(i));
}

TEST(YamlDocument, NodesKeepKindStyleTagTextAndStart) {
  // "é" takes two bytes but one column.
  YamlDocument doc = load_yaml_document(
      "é: plain\n"
      "s: 'single'\n"
      "d: \"double\\tq\"\n"
      "l: |\n  line\n"
      "f: >-\n  a\n  b\n"
      "t: !!int 5\n"
      "q: [1, {k: v}]\n");
  ASSERT_FALSE(doc.error);
  EXPECT_FALSE(doc.more_documents);
  const YamlNode& root = doc.node(doc.root);
  ASSERT_EQ(root.kind, YamlKind::kMapping);
  // Seven pairs give fourteen items: key n is at 2n and its value at 2n + 1.
  ASSERT_EQ(root.items.size(), 14u);

  const YamlNode& key = item(doc, root, 0);
  EXPECT_EQ(key.text, "é");
  const YamlNode& plain = item(doc, root, 1);
  EXPECT_EQ(plain.style, YamlStyle::kPlain);
  EXPECT_EQ(plain.text, "plain");
  // Two bytes for "é", one for the colon and one for the space make byte 4, but only three
  // characters come before the value.
  EXPECT_EQ(plain.start.index, 4u);
  EXPECT_EQ(plain.start.line, 0u);
  EXPECT_EQ(plain.start.column, 3u);

  EXPECT_EQ(item(doc, root, 3).style, YamlStyle::kSingleQuoted);
  EXPECT_EQ(item(doc, root, 5).style, YamlStyle::kDoubleQuoted);
  // The C++ string passes a backslash and a t to the parser, which turns this escape into a tab.
  EXPECT_EQ(item(doc, root, 5).text, "double\tq");
  EXPECT_EQ(item(doc, root, 7).style, YamlStyle::kLiteral);
  // The literal style keeps the final line break, while the folded one below joins its lines with
  // a space and, because of the dash, drops the last break.
  EXPECT_EQ(item(doc, root, 7).text, "line\n");
  EXPECT_EQ(item(doc, root, 9).style, YamlStyle::kFolded);
  EXPECT_EQ(item(doc, root, 9).text, "a b");
  EXPECT_EQ(item(doc, root, 11).tag, kYamlIntTag);
  EXPECT_EQ(item(doc, root, 1).tag, "");

  const YamlNode& seq = item(doc, root, 13);
  ASSERT_EQ(seq.kind, YamlKind::kSequence);
  EXPECT_EQ(seq.start.line, 9u);
  EXPECT_EQ(seq.start.column, 3u);
  ASSERT_EQ(seq.items.size(), 2u);
  EXPECT_EQ(item(doc, seq, 1).kind, YamlKind::kMapping);
  EXPECT_EQ(item(doc, item(doc, seq, 1), 1).text, "v");
}

TEST(YamlDocument, AliasesPointAtTheLatestAnchorOfTheirName) {
  YamlDocument doc = load_yaml_document("a: &x 1\nb: *x\nc: &x [2]\nd: *x\ne: &r [*r]\n");
  ASSERT_FALSE(doc.error);
  const YamlNode& root = doc.node(doc.root);
  const YamlNode& b = item(doc, root, 3);
  ASSERT_EQ(b.kind, YamlKind::kAlias);
  EXPECT_EQ(b.start.column, 3u);
  // Item 3 is the value of b and item 1 that of a. The name is anchored again at c, so d, at item
  // 7, resolves to item 5 while b keeps the earlier node.
  EXPECT_EQ(doc.resolve(root.items[3]), root.items[1]);
  EXPECT_EQ(doc.resolve(root.items[7]), root.items[5]);
  // An alias inside its own anchored node refers to that node.
  const YamlNode& e = item(doc, root, 9);
  EXPECT_EQ(doc.resolve(e.items[0]), root.items[9]);
}

TEST(YamlDocument, ErrorsCutTheDocumentAndMarkOpenCollections) {
  YamlDocument doc = load_yaml_document("a:\n  b: [1, 2\nc: 3\n");
  ASSERT_TRUE(doc.error);
  EXPECT_EQ(doc.error->message, "did not find expected ',' or ']'");
  EXPECT_EQ(doc.error->mark.line, 2u);
  const YamlNode& root = doc.node(doc.root);
  // Root, inner mapping and list are all open when the error comes, so all three are marked, not
  // just the innermost.
  EXPECT_FALSE(root.complete);
  const YamlNode& a = item(doc, root, 1);
  EXPECT_FALSE(a.complete);
  const YamlNode& list = item(doc, a, 1);
  EXPECT_FALSE(list.complete);
  // The elements read before the error stay in the list.
  EXPECT_EQ(list.items.size(), 2u);

  YamlDocument alias = load_yaml_document("a: 1\nb: *none\nc: 2\n");
  ASSERT_TRUE(alias.error);
  EXPECT_EQ(alias.error->message, "unknown anchor `none`");
  // The first line takes five bytes and "b: " three more, so the alias starts at byte 8.
  EXPECT_EQ(alias.error->mark.index, 8u);
  // The mapping ends with the key whose value never came.
  EXPECT_EQ(alias.node(alias.root).items.size(), 3u);

  YamlDocument early = load_yaml_document("]");
  ASSERT_TRUE(early.error);
  // The error comes before any node was attached, so there is no root to look at.
  EXPECT_EQ(early.root, kMissingYamlNode);
}

TEST(YamlDocument, EncodingErrorsArePlacedByLineAndColumn) {
  YamlDocument doc = load_yaml_document("a: 1\r\nb: \xC3\xA9\xC3\xA9\n\xE2\x80\xA8 c: \xFF\n");
  ASSERT_TRUE(doc.error);
  EXPECT_EQ(doc.error->message, "invalid leading UTF-8 octet");
  EXPECT_EQ(doc.error->mark.index, 21u);
  EXPECT_EQ(doc.error->mark.line, 3u);
  EXPECT_EQ(doc.error->mark.column, 4u);
}

TEST(YamlDocument, ByteOrderMarkIsNotAColumn) {
  YamlDocument doc = load_yaml_document("\xEF\xBB\xBFk: v\n");
  ASSERT_FALSE(doc.error);
  const YamlNode& value = item(doc, doc.node(doc.root), 1);
  EXPECT_EQ(value.start.column, 3u);
  // The index counts the three bytes of the mark in front of "k: ", so it refers to the text as
  // passed in, while the column does not.
  EXPECT_EQ(value.start.index, 6u);
}

TEST(YamlDocument, DocumentBoundaries) {
  YamlDocument none = load_yaml_document("# only a comment\n");
  ASSERT_FALSE(none.error);
  const YamlNode& empty = none.node(none.root);
  EXPECT_EQ(empty.kind, YamlKind::kScalar);
  EXPECT_EQ(empty.text, "");
  // With no document in the text the root is placed at its end, which is after the line break.
  EXPECT_EQ(empty.start.line, 1u);

  // An end marker alone opens nothing, but a start marker counts as a second document even with
  // nothing behind it.
  EXPECT_FALSE(load_yaml_document("a: 1\n...\n").more_documents);
  EXPECT_TRUE(load_yaml_document("a: 1\n---\n").more_documents);
  // The second document is not parsed, so its errors do not count.
  YamlDocument two = load_yaml_document("--- 1\n--- [\n");
  EXPECT_TRUE(two.more_documents);
  EXPECT_FALSE(two.error);
}

TEST(YamlDocument, NestingBeyondTheLimitIsRefused) {
  // The block mapping is the first level, so the brackets reach one level too many and the last of
  // them is refused. Its column is 3 + 128 - 1 = 130.
  std::string deep = "a: " + std::string(kYamlNestingLimit, '[');
  YamlDocument doc = load_yaml_document(deep);
  ASSERT_TRUE(doc.error);
  EXPECT_EQ(doc.error->message, "nesting limit exceeded");
  EXPECT_EQ(doc.error->mark.column, 3u + kYamlNestingLimit - 1);

  // Without the mapping the same number of brackets is exactly at the limit and must parse.
  std::string fits = std::string(kYamlNestingLimit, '[') + std::string(kYamlNestingLimit, ']');
  EXPECT_FALSE(load_yaml_document(fits).error);
}

TEST(YamlScalar, DescribesValuesAsYamlReadsThem) {
  struct Case {
    std::string_view yaml, description;
  };
  // Each row is a whole document. Quotes or !!str make a number a string, "+0o17" is 1 * 8 + 7 =
  // 15, but "012" stays a string, as does "1e400", which is too large for a double.
  const Case cases[] = {
      {"~", "unit value"},
      {"", "unit value"},
      {"NULL", "unit value"},
      {"True", "boolean `true`"},
      {"yes", "string \"yes\""},
      {"+0o17", "integer `15`"},
      {"-0b11", "integer `-3`"},
      {"-0", "integer `0`"},
      {"340282366920938463463374607431768211455",
       "integer `340282366920938463463374607431768211455`"},
      {"-00", "string \"-00\""},
      {"012", "string \"012\""},
      {"1.", "floating point `1.0`"},
      {"-2.5e-3", "floating point `-0.0025`"},
      {"+.inf", "floating point `inf`"},
      {"-.Inf", "floating point `-inf`"},
      {".nan", "floating point `nan`"},
      {"1e400", "string \"1e400\""},
      {"!!str 5", "string \"5\""},
      {"!local 5", "integer `5`"},
      {"!!float 5", "integer `5`"},
      {"'5'", "string \"5\""},
      {"\"\\u2028\\e\"", "string \"\u2028\\u{1b}\""},
      {"[]", "sequence"},
      {"{}", "map"},
  };
  for (const Case& c : cases) {
    // Adds the YAML text to any failure message, so the failing row can be told from the others.
    SCOPED_TRACE(c.yaml);
    YamlDocument doc = load_yaml_document(c.yaml);
    ASSERT_FALSE(doc.error);
    EXPECT_EQ(describe_yaml_value(doc.node(doc.root)), c.description);
  }
}

}  // namespace
}  // namespace tovu::tts::model
