#pragma once

#include <memory>
#include <string_view>

#include "common/error.h"
#include "common/result.h"
#include "tts/text_tokenizer.h"

namespace tovu::tts {

// The tokenizer of a model folder's tokenizer.model (a tokenizer saved in its
// JSON form, or else a SentencePiece model file), shared by whoever holds the
// model's text conditioner.
Result<std::shared_ptr<const TextTokenizer>> load_tokenizer(std::string_view file_content);

}  // namespace tovu::tts
