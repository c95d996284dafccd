#pragma once

#include <optional>
#include <string_view>

#include "tts/sentencepiece_model.h"

namespace tovu::tts {

// The vocabulary of a tokenizer saved in its own JSON form: an object whose
// "model" is {"type": "Unigram", "vocab": [[piece, score], ...], "unk_id":
// id, "byte_fallback": true}, with no normalizer, added tokens,
// post-processor, truncation or padding, and (when given) a "Metaspace"
// pre-tokenizer and decoder marking words with U+2581, prepending it always
// and not splitting. Only such documents segment exactly as our Unigram
// tokenizer does; anything else gives nothing.
std::optional<SentencePieceVocab> read_tokenizer_json(std::string_view content);

}  // namespace tovu::tts
