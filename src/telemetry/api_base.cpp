/*
 * Reads the environment anew on every call, so a changed variable takes effect the next time the
 * base is asked for.
 */
#include "telemetry/api_base.h"

#include <cstdlib>

#include "common/settings_defaults.h"
#include "common/text.h"

namespace tovu::telemetry {

std::string telemetry_api_base() {
  const char* value = std::getenv("QUILLMERE_API_BASE");
  if (value != nullptr && is_valid_utf8(value)) return value;
  return std::string(settings::kApiBase);
}

}  // namespace tovu::telemetry
