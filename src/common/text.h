#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tovu {

// Decodes UTF-8, replacing each invalid sequence by U+FFFD the way the common
// "lossy" decoders do (maximal subparts of ill-formed sequences).
std::string utf8_lossy(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// The first `count` Unicode scalar values of valid UTF-8 text.
std::string_view utf8_prefix(std::string_view text, size_t count);

// The longest start of `text` that has at most `max_bytes` bytes and does not
// end inside a UTF-8 sequence.
std::string_view utf8_cut(std::string_view text, size_t max_bytes);

// Unicode White_Space property.
bool is_white_space(char32_t c);

// Trims Unicode White_Space from both ends of valid UTF-8 text.
std::string_view trim_white_space(std::string_view text);

// The non-empty pieces of valid UTF-8 text split at Unicode White_Space.
std::vector<std::string_view> split_white_space(std::string_view text);

// The number of Unicode scalar values of valid UTF-8 text.
size_t count_code_points(std::string_view text);

// Decodes the scalar value at `pos` (below the text's size) and advances `pos`
// past it. On any bytes: an invalid or cut-off sequence gives U+FFFD and `pos`
// moves past its maximal invalid subpart, as utf8_lossy() reads it, so the
// decoder never reads beyond the text.
char32_t next_code_point(std::string_view text, size_t& pos);

void append_utf8(std::string& out, char32_t c);

// Valid UTF-8 text in double quotes, with quotes, backslashes and control
// characters escaped the way the messages of the readers we imitate show a
// found string.
std::string debug_quoted(std::string_view text);

}  // namespace tovu
