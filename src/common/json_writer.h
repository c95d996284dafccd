#pragma once

#include <string>
#include <string_view>

#include "common/json_value.h"

namespace tovu {

// Appends `text` as a JSON string: quote and backslash escaped, control
// characters as \b \t \n \f \r or \u00xx, everything else as its UTF-8 bytes.
void append_json_string(std::string& out, std::string_view text);

// One line, no white space between tokens; members in the order held.
std::string json_compact(const JsonValue& value);

// Two spaces of indentation per level, "\n" line ends, `"key": value`, empty
// containers as [] and {}, no line end after the last bracket.
std::string json_pretty(const JsonValue& value);

}  // namespace tovu
