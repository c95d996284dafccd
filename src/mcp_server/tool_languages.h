#pragma once

#include <array>
#include <string>
#include <string_view>

namespace tovu::mcp_server {

struct ToolLanguage {
  std::string_view tag;
  std::string_view name;  // in English
};

// The languages the dubbing tool offers, in the order its texts list them.
inline constexpr std::array<ToolLanguage, 5> kToolLanguages = {{
    {"es", "Spanish"},
    {"fr", "French"},
    {"de", "German"},
    {"it", "Italian"},
    {"pt", "Portuguese"},
}};

// "es, fr, de, it, pt".
std::string tool_language_tags();

// The entry whose tag is exactly `tag`; null for any other text.
const ToolLanguage* find_tool_language(std::string_view tag);

}  // namespace tovu::mcp_server
