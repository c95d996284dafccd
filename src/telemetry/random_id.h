#pragma once

#include <cstddef>
#include <string>

namespace tovu::telemetry {

// `bytes` bytes from the system's secure random source as lower-case hex
// digits, two per byte.
std::string random_hex_id(size_t bytes);

}  // namespace tovu::telemetry
