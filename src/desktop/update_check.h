#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json_value.h"

namespace tovu::desktop {

// What the update endpoint answers; every member optional.
struct UpdateManifest {
  std::optional<std::string> latest;
  std::optional<std::string> minSupported;
  std::optional<std::string> notes;
  std::optional<std::string> url;
};

// One JSON object whose known members are strings or null; other members are
// skipped. None for anything else, a member given twice included.
std::optional<UpdateManifest> parse_update_manifest(std::string_view body);

// The reply of check_updates.
struct UpdateCheck {
  std::optional<std::string> latest;
  std::optional<std::string> url;
  std::optional<std::string> notes;
  bool updateAvailable = false;
  bool updateRequired = false;
};

// Compares the manifest's versions with `own`; a version that does not parse
// never asks for an update.
UpdateCheck compare_update(const UpdateManifest& manifest, std::string_view own);

JsonValue update_check_json(const UpdateCheck& check);

// The maker's web service: QUILLMERE_API_BASE when set and UTF-8, used
// unchanged, else the built-in base.
std::string api_base();

// The endpoint under `base` that this platform's manifest comes from.
std::string update_url(std::string_view base);

// Asks the update endpoint under api_base() and compares its manifest with the
// application's version. `timeout` bounds the connection, any silence while
// waiting for the answer, and the whole check; an answer over 1 MiB is
// refused.
Result<UpdateCheck> check_updates_body(std::chrono::seconds timeout);

}  // namespace tovu::desktop
