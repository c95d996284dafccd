#pragma once

#include <string>

namespace tovu::telemetry {

// QUILLMERE_API_BASE when it is set and UTF-8, used unchanged; otherwise the
// maker's built-in base.
std::string telemetry_api_base();

}  // namespace tovu::telemetry
