#include "desktop/worker/tts_files.h"

#include <array>

namespace tovu::desktop::worker {
namespace {

struct Language {
  std::string_view code;
  std::string_view english;
  std::string_view voice;
};

constexpr std::array<Language, 5> kLanguages{{
    {"es", "spanish", "lola"},
    {"fr", "french", "estelle"},
    {"de", "german", "juergen"},
    {"it", "italian", "giovanni"},
    {"pt", "portuguese", "rafael"},
}};

constexpr std::string_view kDefaultVoice = "alba";

}  // namespace

std::optional<std::string> tts_folder_name(std::string_view lang) {
  for (const Language& l : kLanguages) {
    if (l.code == lang) return std::string(l.english) + "_24l";
  }
  return std::nullopt;
}

std::string native_voice(std::string_view folder_name) {
  std::string_view base = folder_name.substr(0, folder_name.find('_'));
  for (const Language& l : kLanguages) {
    if (l.english == base) return std::string(l.voice);
  }
  return std::string(kDefaultVoice);
}

std::vector<std::pair<std::string, uint64_t>> tts_model_files(std::string_view folder_name) {
  std::vector<std::pair<std::string, uint64_t>> files{{"config.yaml", 1},
                                                      {"tokenizer.model", 1},
                                                      {"model.safetensors", 642},
                                                      {"voice_alba.safetensors", 24}};
  std::string voice = native_voice(folder_name);
  if (voice != kDefaultVoice) files.emplace_back("voice_" + voice + ".safetensors", 24);
  return files;
}

}  // namespace tovu::desktop::worker
