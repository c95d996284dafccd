/*
 * Turns the text of a config.yaml into a Config by walking a parsed YAML node tree against
 * compile-time field tables. Each record type has a Schema table whose entries hold a key name and
 * a function that reads the value into one member. Reader looks up each mapping key in that table
 * and calls the entry, which picks the Reader overload for the member's type; a nested record
 * leads back into the same section code. Failures return as ConfigError values, and the innermost
 * reader that can place an error sets its position and path. Only presence and kind are checked,
 * not ranges or agreement between fields.
 */
#include "tts/model/config.h"

#include <array>
#include <cassert>

#include "tts/model/yaml_scalar.h"

namespace tovu::tts::model {
namespace {

using ReadStatus = Status<ConfigError>;

// Declared ahead because the function pointer in Field takes a Reader, while Reader itself needs
// the Schema tables built from Field.
class Reader;

// One key of a record: its name, whether it must be present, and how its value
// is read into the record.
template <typename R>
struct Field {
  std::string_view name;
  bool required;
  // A plain function pointer, so that whole tables of fields can be constexpr.
  ReadStatus (*read)(Reader&, YamlNodeId, const std::string&, R&);
};

// Left undefined on purpose: a record type without its own specialization fails to compile when it
// is read as a section.
template <typename R>
struct Schema;

// Reads the nodes of one document into records. Each reader takes the node and
// its path; on failure it gives the error the node's position and path unless
// an inner reader already did.
class Reader {
 public:
  // Keeps a reference, so the document must outlive the reader.
  explicit Reader(const YamlDocument& doc) : doc_(doc) {}

  ReadStatus read(YamlNodeId id, const std::string& path, uint64_t& out) {
    return read_typed(id, path, out, kYamlIntTag, parse_yaml_u64, "u64");
  }

  ReadStatus read(YamlNodeId id, const std::string& path, double& out) {
    return read_typed(id, path, out, kYamlFloatTag, parse_yaml_f64, "f64");
  }

  ReadStatus read(YamlNodeId id, const std::string& path, bool& out) {
    return read_typed(id, path, out, kYamlBoolTag, parse_yaml_bool, "a boolean");
  }

  // Takes a scalar of any style and ignores its tag, so an unquoted 12.5 is accepted and kept as
  // the text "12.5".
  ReadStatus read(YamlNodeId id, const std::string& path, std::string& out) {
    return visit(id, path, [&](const YamlNode& node) -> ReadStatus {
      if (node.kind != YamlKind::kScalar) return config_invalid_type(node, "a string");
      out = node.text;
      return {};
    });
  }

  ReadStatus read(YamlNodeId id, const std::string& path, std::vector<uint64_t>& out) {
    return visit(id, path, [&](const YamlNode& node) -> ReadStatus {
      // A key with nothing after it counts as an empty list, not as a type error.
      if (is_empty_plain(node)) return {};
      if (node.kind != YamlKind::kSequence) return config_invalid_type(node, "a sequence");
      for (size_t i = 0; i < node.items.size(); ++i) {
        uint64_t value = 0;
        // Elements carry their index in the path, so a bad third ratio is reported at
        // mimi.seanet.ratios[2].
        TOVU_TRY(read(node.items[i], fmt::format("{}[{}]", path, i), value));
        out.push_back(value);
      }
      // Checked after the elements, so a bad element that was read is reported before the early
      // end of the list.
      if (!node.complete) return cut_short();
      return {};
    });
  }

  // Optional values: none for an empty or null plain scalar, else the value's
  // own reader. Errors made here are placed by the enclosing section.
  template <typename T>
  ReadStatus read(YamlNodeId id, const std::string& path, std::optional<T>& out) {
    if (id == kMissingYamlNode) return cut_short();
    const YamlNode& node = doc_.node(doc_.resolve(id));
    // Only plain scalars can mean none. A quoted "" or "null" goes on to the value's own reader
    // and, for a string member, is kept as text.
    if (node.kind == YamlKind::kScalar && node.style == YamlStyle::kPlain) {
      if (node.tag.empty() && (node.text.empty() || is_yaml_null(node.text))) return {};
      // An explicit null tag demands null text. This error returns without passing through visit
      // here, so for mimi.inner_dim it gets the position and path of the mimi section.
      if (node.tag == kYamlNullTag) {
        if (is_yaml_null(node.text)) return {};
        return config_error_expected_null(node.text);
      }
    }
    T value{};
    TOVU_TRY(read(id, path, value));
    out = std::move(value);
    return {};
  }

  // Sections: a mapping, or an empty plain scalar standing for one.
  template <typename R>
  ReadStatus read(YamlNodeId id, const std::string& path, R& out) {
    return visit(id, path, [&](const YamlNode& node) { return read_section(node, path, out); });
  }

 private:
  // Common entry for the placed readers: rejects a missing node, resolves the id, and gives an
  // unplaced error the resolved node's start.
  template <typename F>
  ReadStatus visit(YamlNodeId id, const std::string& path, F&& read_node) {
    if (id == kMissingYamlNode) return cut_short();
    const YamlNode& node = doc_.node(doc_.resolve(id));
    ReadStatus status = read_node(node);
    if (!status) return placed(std::move(status).error(), node, path);
    return status;
  }

  static ConfigError placed(ConfigError error, const YamlNode& node, const std::string& path) {
    // An error passes through one visit per nesting level on its way out. The first to place it
    // wins; without this test the outermost section would overwrite the precise location.
    if (!error.position) {
      error.position = node.start;
      error.path = path;
    }
    return error;
  }

  // Reading ran into the place where a reader error ended the document.
  ReadStatus cut_short() const {
    // Callers rely on missing or incomplete nodes occurring only when the document carries an
    // error, which is dereferenced next.
    assert(doc_.error);
    return config_error_from_yaml(*doc_.error);
  }

  static bool is_empty_plain(const YamlNode& node) {
    return node.kind == YamlKind::kScalar && node.style == YamlStyle::kPlain && node.text.empty();
  }

  // Numbers and booleans are written as plain scalars, or as literal blocks
  // tagged with their type.
  template <typename T>
  ReadStatus read_typed(YamlNodeId id, const std::string& path, T& out, std::string_view tag,
                        std::optional<T> (*parse)(std::string_view), std::string_view expected) {
    return visit(id, path, [&](const YamlNode& node) -> ReadStatus {
      // A quoted "24000" is therefore not a number. For plain scalars the tag is not looked at; it
      // matters only for literal blocks.
      bool written_as_value = node.kind == YamlKind::kScalar &&
                              (node.style == YamlStyle::kPlain ||
                               (node.style == YamlStyle::kLiteral && node.tag == tag));
      std::optional<T> value = written_as_value ? parse(node.text) : std::nullopt;
      if (!value) return config_invalid_type(node, expected);
      out = *value;
      return {};
    });
  }

  static std::string child_path(const std::string& parent, std::string_view key) {
    // The root path is ".", and is dropped for its children: "mimi" under the root, then
    // "mimi.seanet" below it.
    return parent == "." ? std::string(key) : fmt::format("{}.{}", parent, key);
  }

  // Errors surface in a fixed order: first those of the entries as written, then an early end of
  // the mapping, then missing required keys.
  template <typename R>
  ReadStatus read_section(const YamlNode& node, const std::string& path, R& out) {
    constexpr auto& fields = Schema<R>::kFields;
    if (node.kind != YamlKind::kMapping && !is_empty_plain(node)) {
      return config_invalid_type(node, Schema<R>::kName);
    }
    // Filled separately and moved out only on success, so a failed read leaves the caller's record
    // untouched and absent optional keys keep their defaults.
    R record;
    std::array<bool, std::size(fields)> seen{};
    // Keys and values alternate in items. An odd count means the input ended after a key, and that
    // key's value becomes the missing node.
    for (size_t i = 0; i < node.items.size(); i += 2) {
      YamlNodeId key_id = node.items[i];
      YamlNodeId value_id = i + 1 < node.items.size() ? node.items[i + 1] : kMissingYamlNode;
      const YamlNode& key = doc_.node(doc_.resolve(key_id));
      if (key.kind != YamlKind::kScalar) {
        // Placed here because the enclosing visit would point at the start of the section instead
        // of at the key.
        return placed(config_invalid_type(key, "field identifier"), key, path);
      }
      size_t k = 0;
      while (k < fields.size() && fields[k].name != key.text) ++k;
      if (k == fields.size()) {
        // Unknown keys are skipped unread, whatever their value holds.
        if (value_id == kMissingYamlNode || !doc_.node(value_id).complete) return cut_short();
        continue;
      }
      // Tested before the value is read, so a repeated key is reported even if its second value is
      // also bad. Unknown keys never reach this test and may repeat.
      if (seen[k]) return config_error(fmt::format("duplicate field `{}`", fields[k].name));
      seen[k] = true;
      // Looks at the node before resolving. If it is not itself a scalar, the key was reached
      // through another node and the path shows "?" for it.
      bool written = doc_.node(key_id).kind == YamlKind::kScalar;
      TOVU_TRY(fields[k].read(*this, value_id, child_path(path, written ? key.text : "?"), record));
    }
    // Must come before the search for missing keys: in a mapping that was cut off, a key may be
    // absent only because the input ended, and the YAML error is the real cause.
    if (!node.complete) return cut_short();
    // Goes by table order, so a mimi section lacking both seanet and dtype reports dtype.
    for (size_t k = 0; k < fields.size(); ++k) {
      if (fields[k].required && !seen[k]) {
        return config_error(fmt::format("missing field `{}`", fields[k].name));
      }
    }
    out = std::move(record);
    return {};
  }

  const YamlDocument& doc_;
};

// Recovers the record type from a pointer to member, so that a table entry needs to name only the
// member.
template <typename T>
struct MemberOf;
template <typename R, typename V>
struct MemberOf<V R::*> {
  using Record = R;
};

template <auto Member>
constexpr Field<typename MemberOf<decltype(Member)>::Record> key(std::string_view name,
                                                                 bool required = true) {
  using R = typename MemberOf<decltype(Member)>::Record;
  // Member is a template argument, so the lambda captures nothing and converts to a function
  // pointer. The member's type selects the overload: ratios goes to the list reader, seanet to the
  // section reader.
  return {name, required, [](Reader& reader, YamlNodeId id, const std::string& path, R& record) {
            return reader.read(id, path, record.*Member);
          }};
}

// Keys that may be left out; they keep the record's default.
template <auto Member>
constexpr auto optional_key(std::string_view name) {
  return key<Member>(name, false);
}

template <>
struct Schema<FlowConfig> {
  static constexpr std::string_view kName = "struct FlowConfig";
  // The array's type is deduced, so every entry must point into the same record. Reordering
  // entries changes which missing key is reported first.
  static constexpr std::array kFields = {
      key<&FlowConfig::dim>("dim"),
      key<&FlowConfig::depth>("depth"),
  };
};

template <>
struct Schema<FlowLMTransformerConfig> {
  using C = FlowLMTransformerConfig;
  static constexpr std::string_view kName = "struct FlowLMTransformerConfig";
  static constexpr std::array kFields = {
      key<&C::hidden_scale>("hidden_scale"), key<&C::max_period>("max_period"),
      key<&C::d_model>("d_model"),           key<&C::num_heads>("num_heads"),
      key<&C::num_layers>("num_layers"),
  };
};

template <>
struct Schema<LookupTableConfig> {
  using C = LookupTableConfig;
  static constexpr std::string_view kName = "struct LookupTableConfig";
  static constexpr std::array kFields = {
      key<&C::dim>("dim"),
      key<&C::n_bins>("n_bins"),
      key<&C::tokenizer>("tokenizer"),
      key<&C::tokenizer_path>("tokenizer_path"),
  };
};

// insert_bos_before_voice may be left out, but it is a plain bool: if the key is present with an
// empty value, that goes to the boolean parser, whereas an empty weights_path reads as none.
template <>
struct Schema<FlowLMConfig> {
  using C = FlowLMConfig;
  static constexpr std::string_view kName = "struct FlowLMConfig";
  static constexpr std::array kFields = {
      key<&C::dtype>("dtype"),
      key<&C::flow>("flow"),
      key<&C::transformer>("transformer"),
      key<&C::lookup_table>("lookup_table"),
      optional_key<&C::weights_path>("weights_path"),
      optional_key<&C::insert_bos_before_voice>("insert_bos_before_voice"),
  };
};

template <>
struct Schema<SEANetConfig> {
  using C = SEANetConfig;
  static constexpr std::string_view kName = "struct SEANetConfig";
  static constexpr std::array kFields = {
      key<&C::dimension>("dimension"),
      key<&C::channels>("channels"),
      key<&C::n_filters>("n_filters"),
      key<&C::n_residual_layers>("n_residual_layers"),
      key<&C::ratios>("ratios"),
      key<&C::kernel_size>("kernel_size"),
      key<&C::residual_kernel_size>("residual_kernel_size"),
      key<&C::last_kernel_size>("last_kernel_size"),
      key<&C::dilation_base>("dilation_base"),
      key<&C::pad_mode>("pad_mode"),
      key<&C::compress>("compress"),
  };
};

// max_period is read as a float here and stays 10000.0 when left out; the key of the same name in
// FlowLMTransformerConfig is a required integer.
template <>
struct Schema<MimiTransformerConfig> {
  using C = MimiTransformerConfig;
  static constexpr std::string_view kName = "struct MimiTransformerConfig";
  static constexpr std::array kFields = {
      key<&C::d_model>("d_model"),
      key<&C::input_dimension>("input_dimension"),
      key<&C::output_dimensions>("output_dimensions"),
      key<&C::num_heads>("num_heads"),
      key<&C::num_layers>("num_layers"),
      key<&C::layer_scale>("layer_scale"),
      key<&C::context>("context"),
      optional_key<&C::max_period>("max_period"),
      key<&C::dim_feedforward>("dim_feedforward"),
  };
};

template <>
struct Schema<QuantizerConfig> {
  using C = QuantizerConfig;
  static constexpr std::string_view kName = "struct QuantizerConfig";
  static constexpr std::array kFields = {
      key<&C::dimension>("dimension"),
      key<&C::output_dimension>("output_dimension"),
  };
};

// For inner_dim and outer_dim, leaving out the key and writing null give the same result, an empty
// optional.
template <>
struct Schema<MimiConfig> {
  using C = MimiConfig;
  static constexpr std::string_view kName = "struct MimiConfig";
  static constexpr std::array kFields = {
      key<&C::dtype>("dtype"),
      key<&C::sample_rate>("sample_rate"),
      key<&C::channels>("channels"),
      key<&C::frame_rate>("frame_rate"),
      optional_key<&C::inner_dim>("inner_dim"),
      optional_key<&C::outer_dim>("outer_dim"),
      key<&C::seanet>("seanet"),
      key<&C::transformer>("transformer"),
      key<&C::quantizer>("quantizer"),
      optional_key<&C::weights_path>("weights_path"),
  };
};

template <>
struct Schema<Config> {
  static constexpr std::string_view kName = "struct Config";
  static constexpr std::array kFields = {
      key<&Config::flow_lm>("flow_lm"),
      key<&Config::mimi>("mimi"),
      optional_key<&Config::weights_path>("weights_path"),
      optional_key<&Config::weights_path_without_voice_cloning>(
          "weights_path_without_voice_cloning"),
  };
};

}  // namespace

Result<Config, ConfigError> deserialize_config(std::string_view text) {
  // Syntax errors do not stop here; they are recorded in the document, so a bad value before the
  // fault can be reported first.
  YamlDocument doc = load_yaml_document(text);
  Config config;
  if (auto read = Reader(doc).read(doc.root, ".", config); !read) return std::move(read).error();
  // A reader error after everything needed was read still fails the load.
  if (doc.error) return config_error_from_yaml(*doc.error);
  // Tested last, so any fault in the first document takes precedence.
  if (doc.more_documents) {
    return config_error(
        "deserializing from YAML containing more than one document is not supported");
  }
  return config;
}

}  // namespace tovu::tts::model
