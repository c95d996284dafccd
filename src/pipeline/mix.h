#pragma once

#include <cstdint>
#include <optional>
#include <span>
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

// The pieces of overlay_clips, for a track mixed a block at a time: adding
// every clip block by block in clip order, taking the peak over all blocks and
// scaling each by the same factor gives the same samples.

// The frame a clip starting `seconds` into the track goes to: truncated,
// negative and NaN giving 0.
size_t clip_offset(double seconds, uint32_t sample_rate);

// Adds the part of a clip placed at frame `offset` that falls into `block`,
// which holds the track's frames from `first` on.
void add_clip(audio::StereoBuffer& block, size_t first, size_t offset,
              std::span<const float> samples, float gain);

// The larger of `peak` and the largest absolute sample of `block` (samples
// that are not a number passed over).
float peak_of(const audio::StereoBuffer& block, float peak);

// The factor a mix with that peak is scaled by; none when it stays as mixed.
std::optional<float> peak_limit(float peak);

void scale(audio::StereoBuffer& block, float factor);

}  // namespace tovu::pipeline
