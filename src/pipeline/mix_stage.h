#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "pipeline/utterance.h"

namespace tovu::pipeline {

struct MixedTrack {
  // The utterances whose clips needed more than the largest speed-up.
  std::vector<uint64_t> overflows;
  // The background's length.
  double video_seconds = 0.0;
};

// The Mix stage's work over the work folder: reads "bed.wav", fits every
// utterance's clip into its time slot (ffmpeg re-times the clips that need it
// into "utt_{lang}_{index:03}_fit.wav"), lays the clips over the background at
// their utterances' starts and writes the result to `dubbed`.
Result<MixedTrack> mix_dubbed_track(const std::filesystem::path& ffmpeg,
                                    const std::filesystem::path& work_dir, std::string_view lang,
                                    const std::vector<Utterance>& utterances,
                                    const std::filesystem::path& dubbed);

}  // namespace tovu::pipeline
