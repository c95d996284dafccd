#pragma once

#include <string_view>

// Files built into the test model maker, so that it runs from anywhere.
namespace tovu::tts::model::testing {

// The config.yaml of the realistic size.
std::string_view embedded_realistic_config();
// A small SentencePiece model with byte fallback.
std::string_view embedded_tokenizer_model();

}  // namespace tovu::tts::model::testing
