#include "mcp_server/mcp_server_main.h"

int main() { return tovu::mcp_server::mcp_server_main(); }
