#pragma once

#include <string>
#include <string_view>

namespace tovu::tts {

// Normalises a text for speaking: removes pause markup ("[pause:1.5s]"), tidies
// white space, capitalises the first character, ends the text with "." when
// it ends in a letter or digit, and indents texts of fewer than five words
// with eight spaces. Blank text (after removing the markup) becomes ".".
std::string prepare_text(std::string_view text);

}  // namespace tovu::tts
