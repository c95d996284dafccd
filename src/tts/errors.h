#pragma once

#include <string_view>

#include "common/error.h"

namespace tovu::tts {

// A tokenizer failure while turning a chunk of text into token ids.
Error text_encode_error(const Error& tokenizer_error);

// The tokenizer's refusal of a vocabulary.
Error unigram_build_error(std::string_view reason);

// The sample-rate converter's refusal of its settings.
Error wrap_resampler_setup_error(std::string_view reason);

}  // namespace tovu::tts
