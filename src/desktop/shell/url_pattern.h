#pragma once

#include <string_view>

namespace tovu::desktop::shell {

// Whether `url` matches `pattern`, where "*" stands for any run of characters
// and everything else must match byte for byte.
bool url_matches_pattern(std::string_view url, std::string_view pattern);

}  // namespace tovu::desktop::shell
