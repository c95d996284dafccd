#pragma once

#include <cstdint>
#include <vector>

#include "audio/stereo_buffer.h"

namespace tovu::pipeline {

// One synthesized clip to lay over the background track.
struct ClipPlacement {
  std::vector<float> samples;  // at the background's sample rate
  double start = 0.0;          // seconds from the start of the track
  float gain = 1.0f;
};

// Linear interpolation from one rate to another; the output has
// floor(length / (from / to)) samples.
std::vector<float> resample_linear(const std::vector<float>& samples, uint32_t from_rate,
                                   uint32_t to_rate);

// Adds every clip into both channels of `bed` at its start (the part past the
// bed's end is dropped), then scales the whole bed down when its peak exceeds
// 0.99.
void overlay_clips(audio::StereoBuffer& bed, const std::vector<ClipPlacement>& clips);

}  // namespace tovu::pipeline
