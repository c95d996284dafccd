#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tovu {

// A path as JSON text that gives back its exact bytes. A file name may hold
// any byte but "/" and NUL, while JSON and the page's script carry only
// Unicode: a path that is UTF-8 is its own text; any other travels as a file
// URI, "file://" and the absolute path with every byte outside [A-Za-z0-9-._~/]
// percent-encoded.
std::string path_to_text(const std::filesystem::path& path);

// The path a text of path_to_text() names; a text that is not such a file URI
// names the path of its own bytes.
std::filesystem::path path_from_text(std::string_view text);

// `text` with each "%XX" replaced by the byte it stands for; none when a "%"
// is not followed by two hex digits.
std::optional<std::string> percent_decode(std::string_view text);

// "file://" and the absolute path `path`, every byte outside [A-Za-z0-9-._~/]
// percent-encoded.
std::string file_uri(const std::filesystem::path& path);

}  // namespace tovu
