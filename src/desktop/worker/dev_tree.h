#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace tovu::desktop::worker {

// Folder names of a developer checkout, set when the program is built.
inline constexpr std::string_view kSpeechWorkspace = TOVU_DEV_SPEECH_WORKSPACE;
inline constexpr std::string_view kVideoWorkspace = TOVU_DEV_VIDEO_WORKSPACE;
inline constexpr std::string_view kStemsWorkspace = TOVU_DEV_STEMS_WORKSPACE;
inline constexpr std::string_view kDesktopWorkspace = "tovu-desktop";

// The folders of a developer checkout that resource lookups fall back on.
struct DevTree {
  std::filesystem::path checkout_root;
  // The speech workspace's prototype folder, holding engine builds and models.
  std::filesystem::path speech_prototype;
};

// The developer folders of this run: none in builds without the developer
// tree, and none when TOVU_NO_DEV is set (to anything, even empty).
std::optional<DevTree> developer_tree();

// The first of `start` and its ancestors holding both a speech workspace
// folder and a desktop workspace folder; `fallback` when none does.
std::filesystem::path find_checkout_root(const std::filesystem::path& start,
                                         const std::filesystem::path& fallback);

}  // namespace tovu::desktop::worker
