#pragma once

#include "mcp_server/server_description.h"

namespace tovu::mcp_server {

// Serves JSON-RPC requests, one per line of `in_fd`, with at most one reply line
// each on `out_fd`, until the input ends, fails or is not UTF-8.
void run_server(const ServerDescription& description, int in_fd, int out_fd);

}  // namespace tovu::mcp_server
