#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tovu::translate {

// Texts are valid UTF-8 throughout.

// True for a text that is copied instead of translated: blank, without a
// letter, or one word that is a web address or an e-mail address.
bool is_untranslatable(std::string_view text);

// The model's raw output without the surrounding blanks, an empty thought
// channel, leading lines of punctuation only and wrapping double quotes (the
// quotes stay when the source itself is quoted).
std::string clean_model_output(std::string_view source, std::string_view raw);

// True when a cleaned output is plausible as the translation of `source`: not
// empty, of a length in proportion, and keeping every web address, e-mail
// address and brace placeholder of the source exactly.
bool is_acceptable_translation(std::string_view source, std::string_view output);

// The most tokens a translation of `text` may take: four per word or per three
// characters, whichever is more, plus 64, kept within 96 and 3072.
uint64_t translation_token_budget(std::string_view text);

}  // namespace tovu::translate
