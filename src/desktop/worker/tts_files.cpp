/*
 * Maps a language code to its download folder and lists that folder's files with sizes. Voices and
 * file names come from the pipeline, so both sides agree; only the folder names and sizes are kept
 * here. For "fr" the folder is "french_24l", with 1 + 1 + 642 + 24 + 24 = 692 MiB.
 */
#include "desktop/worker/tts_files.h"

#include <array>

#include "pipeline/synth.h"

namespace tovu::desktop::worker {
namespace {

struct Language {
  std::string_view code;
  std::string_view english;
};

constexpr std::array<Language, 5> kLanguages{{
    {"es", "spanish"},
    {"fr", "french"},
    {"de", "german"},
    {"it", "italian"},
    {"pt", "portuguese"},
}};

// Whole MiB, as the download prompt adds them up.
uint64_t file_mb(std::string_view file_name) {
  if (file_name == "model.safetensors") return 642;
  if (file_name.starts_with("voice_")) return 24;
  return 1;
}

}  // namespace

std::optional<std::string> tts_folder_name(std::string_view lang) {
  for (const Language& l : kLanguages) {
    if (l.code == lang) return std::string(l.english) + "_24l";
  }
  return std::nullopt;
}

std::string native_voice(std::string_view folder_name) {
  return pipeline::native_voice(folder_name);
}

std::vector<std::pair<std::string, uint64_t>> tts_model_files(std::string_view folder_name) {
  std::vector<std::pair<std::string, uint64_t>> files;
  for (std::string& name : pipeline::tts_folder_files(folder_name)) {
    // Taken before the move below, which leaves the name unusable.
    const uint64_t mb = file_mb(name);
    files.emplace_back(std::move(name), mb);
  }
  return files;
}

}  // namespace tovu::desktop::worker
