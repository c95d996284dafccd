#pragma once

#include <string_view>

// Values the maker supplies, held in one place.
namespace tovu::settings {

// The page where a user whose speech weights cannot clone a voice accepts the
// terms of the full set.
inline constexpr std::string_view kVoiceCloningTermsPage =
    "https://models.quillmere.example/lirra-tts";

// Folder names of the developer workspaces that a checkout holds beside
// "tovu-desktop"; only builds with the developer tree look for them.
inline constexpr std::string_view kSpeechWorkspace = "tovu-speech";
inline constexpr std::string_view kVideoWorkspace = "tovu-video";
inline constexpr std::string_view kStemsWorkspace = "tovu-stems";

}  // namespace tovu::settings
