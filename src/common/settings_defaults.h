#pragma once

#include <array>
#include <cstdint>
#include <string_view>

// Values the maker supplies, held in one place.
namespace tovu::settings {

// The maker's web service; QUILLMERE_API_BASE replaces it.
inline constexpr std::string_view kApiBase = "https://api.quillmere.example";

// Claude Desktop's download page, named to users without an assistant.
inline constexpr std::string_view kAssistantDownloadPage = "https://claude.ai/download";

// The update check gives up when connecting, waiting for its answer, or the
// whole check takes longer.
inline constexpr int kUpdateCheckTimeoutSeconds = 30;

// The page where a user whose speech weights cannot clone a voice accepts the
// terms of the full set.
inline constexpr std::string_view kVoiceCloningTermsPage =
    "https://models.quillmere.example/lirra-tts";

// The maker's web site: the only addresses the window's page may open in the
// browser ("*" stands for any run of characters).
inline constexpr std::string_view kMakerSitePattern = "https://quillmere.example/*";

// Where the language files are downloaded from; TOVU_MODEL_BASE replaces it.
inline constexpr std::string_view kModelDownloadBase = "https://models.quillmere.example";

// SHA-256 digests (lower-case hex) of the programs and libraries the model
// download may install, by download key. Downloaded code without a digest here
// is never put in place.
struct KnownDigest {
  std::string_view key;
  std::string_view sha256;
};
inline constexpr std::array<KnownDigest, 0> kDownloadProgramDigests{};

// A model download gives up when connecting takes longer, when nothing
// arrives for the stall time, when the response head is not complete within
// its time, or when the body comes slower than the minimum rate over a window.
inline constexpr int kDownloadConnectTimeoutSeconds = 30;
inline constexpr int kDownloadStallTimeoutSeconds = 60;
inline constexpr int kDownloadHeadTimeoutSeconds = 60;
inline constexpr uint64_t kDownloadMinBytesPerSecond = 1024;
inline constexpr int kDownloadRateWindowSeconds = 60;

// Folder names of the developer workspaces that a checkout holds beside
// "tovu-desktop"; only builds with the developer tree look for them.
inline constexpr std::string_view kSpeechWorkspace = "tovu-speech";
inline constexpr std::string_view kVideoWorkspace = "tovu-video";
inline constexpr std::string_view kStemsWorkspace = "tovu-stems";

}  // namespace tovu::settings
