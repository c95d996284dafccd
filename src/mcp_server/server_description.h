#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/json_value.h"

namespace tovu::mcp_server {

// A tool's answer. Its own failures are answers with is_error set, never
// protocol errors.
struct ToolResult {
  bool is_error = false;
  std::string text;
};

// Runs one tool call on the calling thread: (tool name, arguments).
using ToolHandler = std::function<ToolResult(const std::string&, JsonValue)>;

struct ToolDefinition {
  std::string name;
  std::string description;
  JsonValue input_schema;
};

// What the server announces, fixed for the life of the process.
struct ServerDescription {
  std::vector<ToolDefinition> tools;
  std::string name;
  std::string version;
  std::string instructions;
  ToolHandler handler;
};

// The server with its one dubbing tool, whose calls go to `handler`.
ServerDescription make_server_description(ToolHandler handler);

}  // namespace tovu::mcp_server
