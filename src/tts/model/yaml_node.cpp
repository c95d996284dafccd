/*
 * Turns libyaml's stream of events into a flat vector of nodes that refer to one another by index.
 * The loader cuts off a byte order mark and gives the rest to a TreeBuilder, whose run method
 * pulls one event at a time and passes it to take. That adds a node, records its anchor and links
 * it to the innermost open collection. Indexes stay valid while the vector grows, which pointers
 * would not. After an error the tree built so far is kept.
 */
#include "tts/model/yaml_node.h"

#include <yaml.h>

#include <algorithm>
#include <unordered_map>

namespace tovu::tts::model {
namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// Bytes after the first of a UTF-8 character have the top bits 10. For "é", C3 & C0 gives C0, a
// first byte, and A9 & C0 gives 80, a continuation.
bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// libyaml counts its marks' index in characters; the document keeps byte
// indexes. Marks come nearly in text order, so a cursor walks between them.
class ByteIndexer {
 public:
  ByteIndexer(std::string_view text, size_t offset) : text_(text), offset_(offset) {}

  // The character and byte counts name the same place between calls, so each call only walks the
  // distance from the previous mark. For "é: plain", character 3 is byte 4. A mark beyond the text
  // stops at its end.
  YamlMark convert(const yaml_mark_t& mark) {
    while (chars_ < mark.index && bytes_ < text_.size()) {
      ++bytes_;
      while (bytes_ < text_.size() && is_continuation_byte(text_[bytes_])) ++bytes_;
      ++chars_;
    }
    while (chars_ > mark.index && bytes_ > 0) {
      // One step back may land inside a character, so the inner loop goes on to its first byte.
      --bytes_;
      while (bytes_ > 0 && is_continuation_byte(text_[bytes_])) --bytes_;
      --chars_;
    }
    // Line and column already count in characters and pass through; only the index gets back the
    // bytes cut off before parsing.
    return {offset_ + bytes_, mark.line, mark.column};
  }

 private:
  std::string_view text_;
  size_t offset_;
  size_t chars_ = 0;
  size_t bytes_ = 0;
};

// Line and column of a byte offset, with libyaml's line breaks: CR LF, CR, LF,
// NEL, LS and PS.
YamlMark mark_at_byte(std::string_view text, size_t offset) {
  YamlMark mark;
  size_t end = std::min(offset, text.size());
  for (size_t i = 0; i < end;) {
    std::string_view rest = text.substr(i);
    size_t width = 0;
    // Must be tested before the single CR, or this pair would count as two lines.
    if (rest.starts_with("\r\n")) {
      width = 2;
    } else if (rest[0] == '\r' || rest[0] == '\n') {
      width = 1;
    } else if (rest.starts_with("\xC2\x85")) {
      width = 2;
    } else if (rest.starts_with("\xE2\x80\xA8") || rest.starts_with("\xE2\x80\xA9")) {
      width = 3;
    }
    if (width) {
      ++mark.line;
      mark.column = 0;
      i += width;
      continue;
    }
    // Everything else is one column per character, whatever its width in bytes.
    ++i;
    while (i < end && is_continuation_byte(text[i])) ++i;
    ++mark.column;
  }
  mark.index = offset;
  return mark;
}

YamlStyle style_of(yaml_scalar_style_t style) {
  switch (style) {
    case YAML_SINGLE_QUOTED_SCALAR_STYLE:
      return YamlStyle::kSingleQuoted;
    case YAML_DOUBLE_QUOTED_SCALAR_STYLE:
      return YamlStyle::kDoubleQuoted;
    case YAML_LITERAL_SCALAR_STYLE:
      return YamlStyle::kLiteral;
    case YAML_FOLDED_SCALAR_STYLE:
      return YamlStyle::kFolded;
    default:
      return YamlStyle::kPlain;
  }
}

// libyaml leaves an absent tag or anchor null, which becomes an empty string here.
std::string text_of(const yaml_char_t* chars) {
  return chars ? std::string(reinterpret_cast<const char*>(chars)) : std::string();
}

// Owns the libyaml parser and deletes it only if it was initialised. Copying is off because two
// owners would free the same buffers.
class Parser {
 public:
  Parser() { ready_ = yaml_parser_initialize(&parser_) != 0; }
  ~Parser() {
    if (ready_) yaml_parser_delete(&parser_);
  }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  bool ready() const { return ready_; }
  yaml_parser_t* get() { return &parser_; }

 private:
  yaml_parser_t parser_;
  bool ready_ = false;
};

class Event {
 public:
  Event() = default;
  ~Event() {
    if (filled_) yaml_event_delete(&event_);
  }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Call at most once per object: a second call would overwrite the first event without freeing
  // it.
  bool parse(yaml_parser_t* parser) {
    filled_ = yaml_parser_parse(parser, &event_) != 0;
    return filled_;
  }
  const yaml_event_t& operator*() const { return event_; }
  const yaml_event_t* operator->() const { return &event_; }

 private:
  yaml_event_t event_;
  bool filled_ = false;
};

class TreeBuilder {
 public:
  TreeBuilder(std::string_view text, size_t offset)
      : text_(text), offset_(offset), indexer_(text, offset) {}

  // Can run only once, since the finished document is moved out of the builder.
  YamlDocument run() {
    Parser parser;
    if (!parser.ready()) {
      fail({"out of memory", {}});
      return std::move(doc_);
    }
    // A fixed encoding turns off libyaml's own detection; the byte counting here relies on UTF-8.
    yaml_parser_set_encoding(parser.get(), YAML_UTF8_ENCODING);
    // libyaml keeps a pointer to the text and does not copy it, so the text must outlive the
    // parser.
    yaml_parser_set_input_string(parser.get(), reinterpret_cast<const unsigned char*>(text_.data()),
                                 text_.size());
    while (true) {
      // A fresh event each turn is freed before the next one is read; nodes hold their own copies
      // of its strings.
      Event event;
      if (!event.parse(parser.get())) {
        fail(parser_error(*parser.get()));
        break;
      }
      if (!take(*event)) break;
    }
    return std::move(doc_);
  }

 private:
  // Adds one event to the tree; false when reading stops.
  bool take(const yaml_event_t& event) {
    YamlMark mark = indexer_.convert(event.start_mark);
    switch (event.type) {
      case YAML_DOCUMENT_START_EVENT:
        // Only a start that follows an end belongs to a second document.
        if (!document_ended_) return true;
        doc_.more_documents = true;
        return false;
      case YAML_DOCUMENT_END_EVENT:
        document_ended_ = true;
        return true;
      case YAML_STREAM_END_EVENT:
        if (doc_.root == kMissingYamlNode) {
          YamlNode empty;
          empty.start = mark;
          doc_.root = add(std::move(empty));
        }
        return false;
      case YAML_ALIAS_EVENT: {
        std::string name = text_of(event.data.alias.anchor);
        auto found = anchors_.find(name);
        if (found == anchors_.end()) {
          fail({"unknown anchor `" + name + "`", mark});
          return false;
        }
        YamlNode alias;
        alias.kind = YamlKind::kAlias;
        alias.start = mark;
        // Anchors are recorded only for scalars and collections, so a target is never itself an
        // alias and one step resolves it.
        alias.target = found->second;
        attach(add(std::move(alias)));
        return true;
      }
      case YAML_SCALAR_EVENT: {
        const auto& s = event.data.scalar;
        YamlNode scalar;
        scalar.style = style_of(s.style);
        scalar.tag = text_of(s.tag);
        // Copied by length, because a value may contain a zero byte from an escape.
        scalar.text.assign(reinterpret_cast<const char*>(s.value), s.length);
        scalar.start = mark;
        YamlNodeId id = add(std::move(scalar));
        anchor(s.anchor, id);
        attach(id);
        return true;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        // Checked before the push, so 128 open collections are allowed and the next one is
        // refused.
        if (open_.size() >= kYamlNestingLimit) {
          fail({"nesting limit exceeded", mark});
          return false;
        }
        bool sequence = event.type == YAML_SEQUENCE_START_EVENT;
        YamlNode collection;
        collection.kind = sequence ? YamlKind::kSequence : YamlKind::kMapping;
        collection.tag =
            text_of(sequence ? event.data.sequence_start.tag : event.data.mapping_start.tag);
        collection.start = mark;
        YamlNodeId id = add(std::move(collection));
        anchor(sequence ? event.data.sequence_start.anchor : event.data.mapping_start.anchor, id);
        attach(id);
        // Pushed only after attaching, or the collection would become its own child.
        open_.push_back(id);
        return true;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        open_.pop_back();
        return true;
      default:
        return true;
    }
  }

  YamlNodeId add(YamlNode node) {
    doc_.nodes.push_back(std::move(node));
    return doc_.nodes.size() - 1;
  }

  void attach(YamlNodeId id) {
    if (open_.empty()) {
      doc_.root = id;
    } else {
      doc_.nodes[open_.back()].items.push_back(id);
    }
  }

  void anchor(const yaml_char_t* name, YamlNodeId id) {
    if (name) anchors_[text_of(name)] = id;
  }

  // After the document has ended no collection is open, so the error is recorded and no node
  // changes.
  void fail(YamlError error) {
    doc_.error = std::move(error);
    for (YamlNodeId id : open_) doc_.nodes[id].complete = false;
  }

  YamlError parser_error(const yaml_parser_t& parser) {
    std::string message = parser.problem ? parser.problem : "out of memory";
    // Reader errors come with a byte offset and no usable mark, so line and column are counted
    // from the text; the index then gets the cut bytes added.
    if (parser.error == YAML_READER_ERROR) {
      YamlMark mark = mark_at_byte(text_, parser.problem_offset);
      mark.index += offset_;
      return {std::move(message), mark};
    }
    return {std::move(message), indexer_.convert(parser.problem_mark)};
  }

  std::string_view text_;
  size_t offset_;
  ByteIndexer indexer_;
  YamlDocument doc_;
  // Ids of the collections still open, outermost first.
  std::vector<YamlNodeId> open_;
  std::unordered_map<std::string, YamlNodeId> anchors_;
  bool document_ended_ = false;
};

}  // namespace

YamlDocument load_yaml_document(std::string_view text) {
  // The byte order mark is dropped before parsing so that it does not count as
  // a column of the first line.
  size_t offset = text.starts_with(kUtf8Bom) ? kUtf8Bom.size() : 0;
  return TreeBuilder(text.substr(offset), offset).run();
}

}  // namespace tovu::tts::model
