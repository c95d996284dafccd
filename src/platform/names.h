#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tovu::platform {

// The platform's file names for the libraries and programs the system names by
// their base name.

// "parakeet" -> "libparakeet.so".
std::string library_file_name(std::string_view base);

// The platform's name as servers are told it.
inline constexpr std::string_view kPlatformName = "linux";

inline constexpr std::string_view kFfmpegProgram = "ffmpeg";
// Whether a downloaded ffmpeg needs its own libraries beside it. Not here:
// ffmpeg comes from the system's packages, which bring its libraries.
inline constexpr bool kFfmpegCarriesItsLibraries = false;
inline constexpr std::string_view kMcpProgram = "tovu-mcp";

// The assistant's configuration file under the roaming folder.
std::filesystem::path assistant_config_path(const std::filesystem::path& roaming);

}  // namespace tovu::platform
