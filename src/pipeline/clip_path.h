#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

namespace tovu::pipeline {

// The work-folder file of utterance `index`'s synthesized clip:
// "utt_{lang}_{index:03}.wav".
std::filesystem::path utterance_clip_path(const std::filesystem::path& work_dir,
                                          std::string_view lang, size_t index);

}  // namespace tovu::pipeline
