#include "tts/septic_resampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

namespace tovu::tts {
namespace {

// The degree-7 polynomial through (x_i, y_i), i = 0..7, at x, by Newton's
// divided differences: a different route to the value than the converter's.
double newton_at(const double (&xs)[8], double (&ys)[8], double x) {
  for (int level = 1; level < 8; ++level) {
    for (int i = 7; i >= level; --i) ys[i] = (ys[i] - ys[i - 1]) / (xs[i] - xs[i - level]);
  }
  double value = ys[7];
  for (int i = 6; i >= 0; --i) value = value * (x - xs[i]) + ys[i];
  return value;
}

std::vector<float> noise(size_t n) {
  std::vector<float> out(n);
  uint32_t s = 12345;
  for (float& v : out) {
    s = s * 1664525u + 1013904223u;
    v = static_cast<float>(s >> 8) / 8388608.0f - 1.0f;
  }
  return out;
}

TEST(SepticResampler, MatchesThePolynomialThroughTheEightNeighbours) {
  const std::vector<float> input = noise(4000);
  for (double rate : {8000.0, 16000.0, 22050.0, 44100.0, 48000.0}) {
    SCOPED_TRACE(rate);
    const double ratio = 24000.0 / rate;
    auto out = septic_resample(input, ratio);
    ASSERT_TRUE(out);
    size_t expected_count = 0;
    while (static_cast<double>(expected_count) / ratio - 4.0 < 4000.0 - 11.0) ++expected_count;
    ASSERT_EQ(out->size(), expected_count);
    for (size_t j = 0; j < out->size(); j += 7) {
      const double position = static_cast<double>(j) / ratio - 4.0;
      const double base = std::floor(position);
      double xs[8], ys[8];
      for (int k = 0; k < 8; ++k) {
        const double i = base - 3 + k;
        xs[k] = i;
        ys[k] = i < 0 ? 0.0 : input[static_cast<size_t>(i)];
      }
      ASSERT_NEAR((*out)[j], newton_at(xs, ys, position), 1e-4) << "sample " << j;
    }
  }
}

TEST(SepticResampler, HalvingReadsEveryOtherSampleFourEarly) {
  // A ramp is reproduced exactly once the eight points are past the silence
  // before it: output j sits at input position 2j - 4.
  std::vector<float> ramp(101);
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i);
  auto out = septic_resample(ramp, 0.5);
  ASSERT_TRUE(out);
  // m from 0 upward with 2m - 4 < 101 - 11.
  EXPECT_EQ(out->size(), 47u);
  for (size_t j = 6; j < out->size(); ++j) EXPECT_NEAR((*out)[j], 2.0 * j - 4.0, 1e-3) << j;
}

TEST(SepticResampler, ASineKeepsItsFrequency) {
  for (double rate : {8000.0, 16000.0, 22050.0, 44100.0, 48000.0}) {
    SCOPED_TRACE(rate);
    const double f = 440.0, w = 2 * std::numbers::pi * f;
    std::vector<float> input(static_cast<size_t>(rate / 4));
    for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>(std::sin(w * i / rate));
    auto out = septic_resample(input, 24000.0 / rate);
    ASSERT_TRUE(out);
    EXPECT_NEAR(static_cast<double>(out->size()), 24000.0 / 4, 24000.0 / rate * 16);
    // Past the start-up, each output is the sine at its own time, 4 input
    // samples late.
    for (size_t j = 40; j < out->size(); ++j) {
      ASSERT_NEAR((*out)[j], std::sin(w * (j / 24000.0 - 4.0 / rate)), 2e-3) << j;
    }
  }
}

TEST(SepticResampler, RefusesARatioThatIsNotPositive) {
  const std::vector<float> input(100, 0.5f);
  for (double ratio : {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
    auto out = septic_resample(input, ratio);
    ASSERT_FALSE(out) << ratio;
    EXPECT_NE(out.error().chain_text().find("is not a positive finite number"), std::string::npos);
  }
  auto empty = septic_resample({}, 0.5);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace tovu::tts
