#pragma once

#include "common/json_value.h"
#include "mcp_server/server_description.h"

namespace tovu::mcp_server {

// The dubbing tool: checks the arguments ("path", "to", optional "voice" and
// "output_path"), finds the engines and models, dubs the file with progress
// lines on standard error and answers with the files it wrote. Blocks until
// the dubbing ends; every failure is an answer with is_error set.
ToolResult handle_tovu_video(JsonValue arguments);

}  // namespace tovu::mcp_server
