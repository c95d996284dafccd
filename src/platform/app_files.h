#pragma once

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string_view>

namespace tovu::platform {

// The application identifier; per-user folders are named after it.
inline constexpr std::string_view kAppIdentifier = "com.quillmere.tovu";

// The path's metadata can be read, following links: a file or a folder.
bool path_exists(const std::filesystem::path& path);
// It exists and is not a folder.
bool is_file(const std::filesystem::path& path);

// The per-user local data folder joined with an application identifier; none
// when there is no local data folder.
std::optional<std::filesystem::path> app_data_dir(std::string_view app_id);

// `app_data_dir(app_id)/models/file_name` when that is a file: model files a
// sibling application of the same maker has installed.
std::optional<std::filesystem::path> sibling_model_file(std::string_view app_id,
                                                        std::string_view file_name);

// The first present candidate that exists.
std::optional<std::filesystem::path> first_existing(
    std::initializer_list<std::optional<std::filesystem::path>> candidates);

}  // namespace tovu::platform
