#pragma once

#include <cstdint>
#include <string_view>

#include "common/json_value.h"

namespace tovu::mcp_server {

// Each writes one JSON-RPC reply as a compact line with every object's keys in
// ascending byte order, and flushes it. A failed write is ignored: the server
// goes on serving.
void write_result(int out_fd, const JsonValue& id, JsonValue result);
void write_error(int out_fd, const JsonValue& id, int64_t code, std::string_view message);

}  // namespace tovu::mcp_server
