#include "tts/septic_resampler.h"

#include <fmt/format.h>

#include <array>
#include <cmath>

#include "tts/errors.h"

namespace tovu::tts {

namespace {

// The 8 nodes sit at -3 .. 4 around the integer part of the position.
constexpr int kFirstNode = -3;
constexpr int kNodes = 8;

// Lagrange weights of the nodes for a position t in [0, 1) past node 0.
std::array<double, kNodes> lagrange_weights(double t) {
  std::array<double, kNodes> w{};
  for (int k = 0; k < kNodes; ++k) {
    double num = 1.0, den = 1.0;
    for (int m = 0; m < kNodes; ++m) {
      if (m == k) continue;
      num *= t - (m + kFirstNode);
      den *= k - m;
    }
    w[k] = num / den;
  }
  return w;
}

}  // namespace

Result<std::vector<float>> septic_resample(std::span<const float> input, double ratio) {
  if (!(ratio > 0.0) || !std::isfinite(ratio)) {
    return wrap_resampler_setup_error(
        fmt::format("Resampling ratio {} is not a positive finite number", ratio));
  }
  const double end = static_cast<double>(input.size()) - kSepticTail;
  auto at = [&](int64_t i) {
    // The history before the first sample is silence; the tail rule keeps i
    // below the input's end.
    return i < 0 ? 0.0 : static_cast<double>(input[static_cast<size_t>(i)]);
  };
  std::vector<float> out;
  for (uint64_t j = 0;; ++j) {
    const double position = static_cast<double>(j) / ratio - kSepticDelay;
    if (!(position < end)) break;
    const double base = std::floor(position);
    const auto weights = lagrange_weights(position - base);
    double sum = 0.0;
    for (int k = 0; k < kNodes; ++k) {
      sum += weights[k] * at(static_cast<int64_t>(base) + kFirstNode + k);
    }
    out.push_back(static_cast<float>(sum));
  }
  return out;
}

}  // namespace tovu::tts
