#pragma once

#include <string_view>

// Values the maker supplies, held in one place.
namespace tovu::settings {

// The maker's web service; QUILLMERE_API_BASE replaces it.
inline constexpr std::string_view kApiBase = "https://api.quillmere.example";

// The page where a user whose speech weights cannot clone a voice accepts the
// terms of the full set.
inline constexpr std::string_view kVoiceCloningTermsPage =
    "https://models.quillmere.example/lirra-tts";

}  // namespace tovu::settings
