/*
 * Sets up heap reuse first, then exits with the MCP server's result.
 */
#include "mcp_server/mcp_server_main.h"
#include "platform/heap_reuse.h"

int main() {
  tovu::platform::keep_freed_memory_for_reuse();
  return tovu::mcp_server::mcp_server_main();
}
