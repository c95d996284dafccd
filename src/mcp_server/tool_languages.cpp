/*
 * Reads the language table in its own order, either joining the tags with ", " or finding the
 * entry whose tag matches exactly, with null for none.
 */
#include "mcp_server/tool_languages.h"

namespace tovu::mcp_server {

std::string tool_language_tags() {
  std::string out;
  for (const auto& lang : kToolLanguages) {
    if (!out.empty()) out += ", ";
    out += lang.tag;
  }
  return out;
}

const ToolLanguage* find_tool_language(std::string_view tag) {
  for (const auto& lang : kToolLanguages) {
    if (lang.tag == tag) return &lang;
  }
  return nullptr;
}

}  // namespace tovu::mcp_server
