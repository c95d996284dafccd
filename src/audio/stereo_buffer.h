#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tovu::audio {

// Two channels of samples, nominally in [-1, 1]; both lists are equally long.
struct StereoBuffer {
  std::vector<float> left;
  std::vector<float> right;
  uint32_t sample_rate = 0;

  size_t frames() const { return left.size() < right.size() ? left.size() : right.size(); }
};

}  // namespace tovu::audio
