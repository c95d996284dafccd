#pragma once

#include <vector>

namespace tovu::stems {

// Decoded sound at 44100 Hz: two channels of equal length, values not clamped.
struct StereoAudio {
  std::vector<float> left;
  std::vector<float> right;
};

inline constexpr unsigned kStemsSampleRate = 44100;

}  // namespace tovu::stems
