#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tovu::mcp_server {

struct DubSummary {
  uint64_t utterances = 0;
  std::string_view language;  // the target's English name
  std::filesystem::path output;
  std::filesystem::path srt_translated;
  std::filesystem::path srt_original;
  uint64_t kept_original = 0;
  uint64_t overflows = 0;
  // The input's number of sound tracks, and the name of the one dubbed.
  uint64_t sound_tracks = 1;
  std::string dubbed_track{};
  // Set when a subtitle file could not be copied beside the output, so the work
  // folder holding them was kept.
  std::optional<std::filesystem::path> kept_work_dir{};
};

// The text a successful call answers with: what was dubbed, the files written,
// then one note line per thing the user should know.
std::string result_text(const DubSummary& summary);

}  // namespace tovu::mcp_server
