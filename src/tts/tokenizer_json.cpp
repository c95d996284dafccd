/*
 * Reads a tokenizer saved as JSON into a SentencePieceVocab, but just when its settings match the
 * ones checked here. Settings are tested first, then the vocabulary is copied, then the unknown id
 * is read. Any mismatch gives nullopt without a reason, which load_tokenizer takes as the cue to
 * try the SentencePiece format.
 */
#include "tts/tokenizer_json.h"

#include <cstdint>
#include <variant>

#include "common/json_value.h"

namespace tovu::tts {
namespace {

bool is_null_or_absent(const JsonValue* value) { return value == nullptr || value->is_null(); }

bool holds_text(const JsonValue* value, std::string_view text) {
  return value != nullptr && value->as_string() != nullptr && *value->as_string() == text;
}

// The parser keeps whole and fractional numbers as different types, so scores such as 0, -2 and
// -1.5 in one vocabulary need all three cases.
std::optional<double> number(const JsonValue& value) {
  if (const auto* u = std::get_if<uint64_t>(&value.data())) return static_cast<double>(*u);
  if (const auto* i = std::get_if<int64_t>(&value.data())) return static_cast<double>(*i);
  if (const auto* d = std::get_if<double>(&value.data())) return *d;
  return std::nullopt;
}

// A word-marking step (pre-tokenizer or decoder) with our settings.
bool is_our_metaspace(const JsonValue* step) {
  // A missing step passes, but one that is present must match in type and replacement.
  if (is_null_or_absent(step)) return true;
  if (!holds_text(step->find("type"), "Metaspace") || !holds_text(step->find("replacement"), "▁")) {
    return false;
  }
  const JsonValue* scheme = step->find("prepend_scheme");
  const JsonValue* split = step->find("split");
  return (scheme == nullptr || holds_text(scheme, "always")) &&
         (split == nullptr || *split == JsonValue(false));
}

bool has_no_added_tokens(const JsonValue* added) {
  return is_null_or_absent(added) || (added->as_array() != nullptr && added->as_array()->empty());
}

}  // namespace

std::optional<SentencePieceVocab> read_tokenizer_json(std::string_view content) {
  Result<JsonValue, JsonError> document = parse_json(content);
  if (!document || document->as_object() == nullptr) return std::nullopt;
  for (const char* absent : {"normalizer", "post_processor", "truncation", "padding"}) {
    if (!is_null_or_absent(document->find(absent))) return std::nullopt;
  }
  if (!has_no_added_tokens(document->find("added_tokens")) ||
      !is_our_metaspace(document->find("pre_tokenizer")) ||
      !is_our_metaspace(document->find("decoder"))) {
    return std::nullopt;
  }
  const JsonValue* model = document->find("model");
  // Unlike the optional settings above, byte_fallback must be present and true.
  if (model == nullptr || !holds_text(model->find("type"), "Unigram") ||
      model->find("byte_fallback") == nullptr || *model->find("byte_fallback") != JsonValue(true)) {
    return std::nullopt;
  }
  const JsonValue* vocab = model->find("vocab");
  if (vocab == nullptr || vocab->as_array() == nullptr) return std::nullopt;
  SentencePieceVocab out;
  for (const JsonValue& entry : *vocab->as_array()) {
    const JsonValue::Array* pair = entry.as_array();
    if (pair == nullptr || pair->size() != 2 || (*pair)[0].as_string() == nullptr) {
      return std::nullopt;
    }
    const std::optional<double> score = number((*pair)[1]);
    if (!score) return std::nullopt;
    // A piece's position becomes its token id, so the order must be kept and no entry skipped: in
    // a vocabulary of <unk>, ▁, a, b, ab, the piece ab gets id 4.
    out.pieces.push_back({*(*pair)[0].as_string(), *score});
  }
  const JsonValue* unk = model->find("unk_id");
  // A negative, fractional or missing id is refused, and the range check keeps the cast below from
  // wrapping a large one.
  const auto* unk_id = unk == nullptr ? nullptr : std::get_if<uint64_t>(&unk->data());
  if (unk_id == nullptr || *unk_id > UINT32_MAX) return std::nullopt;
  out.unk_id = static_cast<uint32_t>(*unk_id);
  return out;
}

}  // namespace tovu::tts
