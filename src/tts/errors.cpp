/*
 * Builds this namespace's errors: the first two put a fixed prefix before the cause, the third
 * passes its reason on unchanged.
 */
#include "tts/errors.h"

namespace tovu::tts {

Error text_encode_error(const Error& tokenizer_error) {
  return error_from_format("Failed to encode text: {}", tokenizer_error.chain_text());
}

Error unigram_build_error(std::string_view reason) {
  return error_from_format("Failed to create unigram model: {}", reason);
}

Error wrap_resampler_setup_error(std::string_view reason) { return Error(std::string(reason)); }

}  // namespace tovu::tts
