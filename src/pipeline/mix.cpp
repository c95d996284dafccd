#include "pipeline/mix.h"

#include <algorithm>
#include <cmath>

namespace tovu::pipeline {

namespace {

constexpr float kPeakCeiling = 0.99f;

// A sample index from seconds: truncated, negative and NaN giving 0.
size_t start_index(double seconds, uint32_t sample_rate) {
  double index = seconds * static_cast<double>(sample_rate);
  if (!(index > 0.0)) return 0;
  if (index >= 18446744073709551616.0) return SIZE_MAX;
  return static_cast<size_t>(index);
}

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
    float x1 = samples[std::min(j + 1, last)];
    float t = static_cast<float>(pos - static_cast<double>(j));
    out[i] = (x1 - x0) * t + x0;
  }
  return out;
}

void overlay_clips(audio::StereoBuffer& bed, const std::vector<ClipPlacement>& clips) {
  const size_t frames = bed.frames();
  for (const ClipPlacement& clip : clips) {
    size_t offset = start_index(clip.start, bed.sample_rate);
    if (offset >= frames) continue;
    size_t count = std::min(clip.samples.size(), frames - offset);
    for (size_t k = 0; k < count; ++k) {
      float v = clip.samples[k] * clip.gain;
      bed.left[offset + k] += v;
      bed.right[offset + k] += v;
    }
  }
  float peak = 0.0f;
  for (const auto* channel : {&bed.left, &bed.right}) {
    for (float x : *channel) {
      if (std::fabs(x) > peak) peak = std::fabs(x);
    }
  }
  if (peak > kPeakCeiling) {
    const float factor = kPeakCeiling / peak;
    for (float& x : bed.left) x *= factor;
    for (float& x : bed.right) x *= factor;
  }
}

}  // namespace tovu::pipeline
