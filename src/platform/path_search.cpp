/*
 * Splits $PATH at its colons, left to right, and returns the first match without reading the
 * folders after it.
 */
#include "platform/path_search.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace tovu::platform {

std::optional<std::filesystem::path> find_on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr || name.empty() || name.find('/') != std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view rest(path);
  while (true) {
    size_t colon = rest.find(':');
    std::filesystem::path dir(rest.substr(0, colon));
    if (dir.is_absolute()) {
      std::filesystem::path candidate = dir / name;
      std::error_code ec;
      // A folder can pass the X_OK check as well, so the regular-file test is needed; with ec, a
      // missing candidate is false, not an exception.
      if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace tovu::platform
