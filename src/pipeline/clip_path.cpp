/*
 * Names the file that holds one utterance's clip in one language.
 */
#include "pipeline/clip_path.h"

#include <fmt/format.h>

namespace tovu::pipeline {

std::filesystem::path utterance_clip_path(const std::filesystem::path& work_dir,
                                          std::string_view lang, size_t index) {
  // Three digits are a minimum width: 7 becomes 007, 1000 stays 1000.
  return work_dir / fmt::format("utt_{}_{:03}.wav", lang, index);
}

}  // namespace tovu::pipeline
