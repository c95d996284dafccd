/*
 * Builds Linux library file names and the assistant's configuration path by joining strings,
 * without touching the disk.
 */
#include "platform/names.h"

namespace tovu::platform {

std::string library_file_name(std::string_view base) { return "lib" + std::string(base) + ".so"; }

std::filesystem::path assistant_config_path(const std::filesystem::path& roaming) {
  return roaming / "Claude" / "claude_desktop_config.json";
}

}  // namespace tovu::platform
