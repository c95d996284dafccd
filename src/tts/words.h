#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace tovu::tts {

// Words are the maximal runs of characters outside Unicode White_Space, in
// valid UTF-8 text.
std::vector<std::string_view> split_words(std::string_view text);
size_t count_words(std::string_view text);

}  // namespace tovu::tts
