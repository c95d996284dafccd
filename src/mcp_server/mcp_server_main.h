#pragma once

namespace tovu::mcp_server {

// The console program: serves the dubbing tool over standard input and output
// until the input ends. Returns the exit code, always 0.
int mcp_server_main();

}  // namespace tovu::mcp_server
