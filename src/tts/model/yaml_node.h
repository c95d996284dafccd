#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovu::tts::model {

// A place in the YAML text, each part counted from 0: the byte index, the line
// and the column in characters.
struct YamlMark {
  size_t index = 0;
  size_t line = 0;
  size_t column = 0;
};

enum class YamlKind : uint8_t { kScalar, kSequence, kMapping, kAlias };

enum class YamlStyle : uint8_t { kPlain, kSingleQuoted, kDoubleQuoted, kLiteral, kFolded };

using YamlNodeId = size_t;

// Stands where a node would be when a reader error cut the document short.
inline constexpr YamlNodeId kMissingYamlNode = SIZE_MAX;

struct YamlNode {
  YamlKind kind = YamlKind::kScalar;
  YamlStyle style = YamlStyle::kPlain;  // scalars only
  // False for a collection whose end a reader error cut off.
  bool complete = true;
  std::string tag;   // resolved tag, empty when none was written
  std::string text;  // a scalar's value after the rules of its style
  YamlMark start;
  // Sequence: the elements. Mapping: key, value, key, value… in document order;
  // a mapping cut between a key and its value ends with that key.
  std::vector<YamlNodeId> items;
  YamlNodeId target = kMissingYamlNode;  // alias: the anchored node
};

// An error of the YAML reader itself: a syntax or encoding error, an alias to an
// anchor that was never defined, or nesting beyond kYamlNestingLimit.
struct YamlError {
  std::string message;
  YamlMark mark;
};

// Deeper nesting is refused: the scanner's cost per token grows with the depth
// of flow collections, so a file of brackets could otherwise stall it.
inline constexpr size_t kYamlNestingLimit = 128;

// The first document of a YAML text as a tree of nodes.
struct YamlDocument {
  std::vector<YamlNode> nodes;
  // kMissingYamlNode when an error came before the root. A text without any
  // document has an empty plain scalar as its root, placed at the end of the text.
  YamlNodeId root = kMissingYamlNode;
  // The first reader error met before the document ended; when it cut the
  // document short, the open collections are marked incomplete.
  std::optional<YamlError> error;
  // A second document starts after this one (it is not read).
  bool more_documents = false;

  const YamlNode& node(YamlNodeId id) const { return nodes[id]; }
  // The node itself, or for an alias the anchored node.
  YamlNodeId resolve(YamlNodeId id) const {
    return id != kMissingYamlNode && nodes[id].kind == YamlKind::kAlias ? nodes[id].target : id;
  }
};

// Parses UTF-8 text up to the start of its second document. Anchors are known
// from the moment their node starts, so an alias may point into an enclosing
// collection. An error after the first document ended is recorded as well.
YamlDocument load_yaml_document(std::string_view text);

}  // namespace tovu::tts::model
