#pragma once

#include <cstdint>

namespace tovu::audio {

// The sample rates recorded audio is taken at. Resampling scales a
// recording's length and work by the ratio of the rates, so a rate far
// outside these, as a damaged or hostile header may state, would ask for any
// amount of memory and time.
inline constexpr uint32_t kLowestSampleRate = 8000;
inline constexpr uint32_t kHighestSampleRate = 384000;

inline bool is_supported_sample_rate(uint32_t rate) {
  return rate >= kLowestSampleRate && rate <= kHighestSampleRate;
}

}  // namespace tovu::audio
