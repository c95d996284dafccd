#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "pipeline/utterance.h"

namespace tovu::pipeline {

// How much one clip must be sped up to end before the next line starts.
struct SegmentFit {
  double ratio = 1.0;    // 1.0, or above 1.02 and at most 1.38
  bool clamped = false;  // the clip needed more than 1.38
};

// The length in seconds of utterance `index`'s clip, from its WAV header alone.
Result<double> clip_duration(const std::filesystem::path& work_dir, std::string_view lang,
                             size_t index);

// One fit per utterance; `durations` holds one clip length per utterance and
// `total` is the length of the background track, in seconds.
std::vector<SegmentFit> fit_segment_ratio(const std::vector<Utterance>& utterances,
                                          const std::vector<double>& durations, double total);

}  // namespace tovu::pipeline
