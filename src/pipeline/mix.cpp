/*
 * Resamples clips, adds them to a stereo track and keeps the sum below clipping. A start time
 * becomes a frame through clip_offset, and add_clip sums the samples falling into the block. Only
 * after all clips are in can peak_of and peak_limit give the one factor for scale.
 */
#include "pipeline/mix.h"

#include <algorithm>
#include <cmath>

namespace tovu::pipeline {

namespace {

constexpr float kPeakCeiling = 0.99f;

}  // namespace

std::vector<float> resample_linear(const std::vector<float>& samples, uint32_t from_rate,
                                   uint32_t to_rate) {
  if (samples.empty() || from_rate == 0) return {};
  if (from_rate == to_rate) return samples;
  const double step = static_cast<double>(from_rate) / static_cast<double>(to_rate);
  const size_t n = static_cast<size_t>(std::floor(static_cast<double>(samples.size()) / step));
  const size_t last = samples.size() - 1;
  std::vector<float> out(n);
  for (size_t i = 0; i < n; ++i) {
    double pos = static_cast<double>(i) * step;
    size_t j = static_cast<size_t>(pos);
    float x0 = samples[std::min(j, last)];
    // Positions past the last sample hold it: {0, 1} from rate 1 to 2 reads at 0, 0.5, 1 and 1.5,
    // giving 0, 0.5, 1, 1.
    float x1 = samples[std::min(j + 1, last)];
    float t = static_cast<float>(pos - static_cast<double>(j));
    out[i] = (x1 - x0) * t + x0;
  }
  return out;
}

size_t clip_offset(double seconds, uint32_t sample_rate) {
  double index = seconds * static_cast<double>(sample_rate);
  if (!(index > 0.0)) return 0;
  // From 2^64 on, the cast would be undefined; SIZE_MAX lies past any real block's end, so
  // add_clip drops the clip.
  if (index >= 18446744073709551616.0) return SIZE_MAX;
  return static_cast<size_t>(index);
}

void add_clip(audio::StereoBuffer& block, size_t first, size_t offset,
              std::span<const float> samples, float gain) {
  const size_t end = first + block.frames();
  if (offset >= end) return;
  const size_t from = std::max(offset, first);
  if (from - offset >= samples.size()) return;
  // With first 100, 50 frames, offset 90 and 30 samples, track frames 100 to 119 receive samples
  // 10 to 29.
  const size_t to = std::min(end, offset + samples.size());
  for (size_t p = from; p < to; ++p) {
    float v = samples[p - offset] * gain;
    block.left[p - first] += v;
    block.right[p - first] += v;
  }
}

float peak_of(const audio::StereoBuffer& block, float peak) {
  for (const auto* channel : {&block.left, &block.right}) {
    for (float x : *channel) {
      if (std::fabs(x) > peak) peak = std::fabs(x);
    }
  }
  return peak;
}

std::optional<float> peak_limit(float peak) {
  // Strictly above: a peak of 0.99 stays, 1.2 gives 0.825.
  if (peak > kPeakCeiling) return kPeakCeiling / peak;
  return std::nullopt;
}

void scale(audio::StereoBuffer& block, float factor) {
  for (float& x : block.left) x *= factor;
  for (float& x : block.right) x *= factor;
}

void overlay_clips(audio::StereoBuffer& bed, const std::vector<ClipPlacement>& clips) {
  for (const ClipPlacement& clip : clips) {
    add_clip(bed, 0, clip_offset(clip.start, bed.sample_rate), clip.samples, clip.gain);
  }
  if (auto factor = peak_limit(peak_of(bed, 0.0f))) scale(bed, *factor);
}

}  // namespace tovu::pipeline
