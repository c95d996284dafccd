/*
 * Pins the folder names, voices and file lists that the download code relies on, including the
 * codes that have no folder.
 */
#include "desktop/worker/tts_files.h"

#include <gtest/gtest.h>

namespace tovu::desktop::worker {
namespace {

TEST(TtsFiles, FolderNamesAndVoices) {
  struct Row {
    const char* lang;
    std::optional<std::string> folder;
    const char* voice;
  };
  for (const Row& r : std::vector<Row>{{"es", "spanish_24l", "lola"},
                                       {"fr", "french_24l", "estelle"},
                                       {"de", "german_24l", "juergen"},
                                       {"it", "italian_24l", "giovanni"},
                                       {"pt", "portuguese_24l", "rafael"},
                                       {"en", std::nullopt, "alba"},
                                       {"ES", std::nullopt, "alba"},
                                       {"", std::nullopt, "alba"}}) {
    SCOPED_TRACE(r.lang);
    // Codes must match exactly, so "ES" and the empty code give nothing, just like "en".
    EXPECT_EQ(tts_folder_name(r.lang), r.folder);
    if (r.folder) {
      EXPECT_EQ(native_voice(*r.folder), r.voice);
    }
  }
  // The voice follows the part before the first "_" only, exactly.
  EXPECT_EQ(native_voice("german"), "juergen");
  // Cutting at the first "_" leaves "german"; cutting at the last would leave "german_x", which is
  // unknown. "German" differs in case and falls back to alba.
  EXPECT_EQ(native_voice("german_x_y"), "juergen");
  EXPECT_EQ(native_voice("German_24l"), "alba");
  EXPECT_EQ(native_voice("english_24l"), "alba");
}

TEST(TtsFiles, ALanguageFolderHasFiveFilesAnEnglishOneFour) {
  using Files = std::vector<std::pair<std::string, uint64_t>>;
  EXPECT_EQ(tts_model_files("french_24l"), (Files{{"config.yaml", 1},
                                                  {"tokenizer.model", 1},
                                                  {"model.safetensors", 642},
                                                  {"voice_alba.safetensors", 24},
                                                  {"voice_estelle.safetensors", 24}}));
  // The built-in voice of English is alba itself, so the list has one voice file instead of two:
  // three common files plus one voice.
  EXPECT_EQ(tts_model_files("english").size(), 4u);
}

}  // namespace
}  // namespace tovu::desktop::worker
