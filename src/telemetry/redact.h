#pragma once

#include <string>
#include <string_view>

namespace tovu::telemetry {

// Removes the user's home folder and user name from a text, as the environment
// names them: each of USERPROFILE and HOME (at least 4 bytes) becomes "~", as
// given and with "\" turned into "/"; each of USERNAME and USER (at least 3
// bytes) between two "\" or two "/" becomes "~". Variables that are unset or
// not UTF-8 are passed over.
std::string redact_user_paths(std::string_view text);

}  // namespace tovu::telemetry
