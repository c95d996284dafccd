#pragma once

#include <string_view>

#include "common/error.h"

namespace tovu::tts {

// A tokenizer failure while turning a chunk of text into token ids.
Error text_encode_error(const Error& tokenizer_error);

// The tokenizer's refusal of a vocabulary.
Error unigram_build_error(std::string_view reason);

}  // namespace tovu::tts
