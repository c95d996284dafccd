#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovu::desktop::worker {

// The downloadable text-to-speech folder of a target language ("es", "fr",
// "de", "it", "pt", exactly): its English name followed by "_24l". Nothing for
// any other code, "en" included.
std::optional<std::string> tts_folder_name(std::string_view lang);

// The built-in voice of a text-to-speech folder, by the part of its name before
// the first "_"; "alba" for anything unknown.
std::string native_voice(std::string_view folder_name);

// The files of a text-to-speech folder in download order, with their size in
// MiB.
std::vector<std::pair<std::string, uint64_t>> tts_model_files(std::string_view folder_name);

}  // namespace tovu::desktop::worker
