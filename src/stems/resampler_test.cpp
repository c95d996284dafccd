#include "stems/resampler.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tovu::stems {
namespace {

// The output holds every chunk's samples: whole chunks, the zero-filled last
// one when the length is not a multiple of 4096, and the flush.
TEST(Resampler, OutputLengthFollowsTheChunks) {
  struct Case {
    size_t length;
    uint32_t rate;
    size_t expected;
  };
  Case cases[] = {
      {48000, 48000, 48922},  // 11 full chunks, 2944 left over, the flush: 13 chunks
      {8192, 48000, 11290},   // 2 full chunks and the flush
      {1, 22050, 16384},      // one filled-up chunk and the flush, doubled
      {0, 32000, 5645},       // the flush alone
  };
  for (const Case& c : cases) {
    std::vector<float> in(c.length, 0.25f);
    auto out = resample_channel(in, c.rate);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->size(), c.expected) << c.length << " at " << c.rate;
  }
}

TEST(Resampler, KeepsALevelAndDelaysByHalfTheTaps) {
  std::vector<float> in(20000, 0.5f);
  auto out = resample_channel(in, 48000);
  ASSERT_TRUE(out);
  // Silence before the delayed start, the level in the middle.
  EXPECT_EQ((*out)[0], 0.0f);
  for (size_t j = 200; j < 18000; ++j) ASSERT_NEAR((*out)[j], 0.5f, 2e-4) << j;
}

// The band edge sits at 0.95 of the lower rate's Nyquist frequency (half gain
// there), and the squared window sets how fast the edge falls: 0.983 of the
// gain 0.05 of the input's Nyquist below it, 0.017 as far above it.
TEST(Resampler, BandEdgeAndItsSlope) {
  struct Case {
    uint32_t rate;
    double hz;
    double gain;
  };
  Case cases[] = {
      {48000, 0.95 * 22050, 0.5},
      {48000, 0.95 * 22050 - 1200, 0.983},
      {48000, 0.95 * 22050 + 1200, 0.017},
      {22050, 0.95 * 11025, 0.5},  // upsampling: the input's own band edge
      {22050, 0.95 * 11025 - 551.25, 0.983},
  };
  for (const Case& c : cases) {
    std::vector<float> in(12 * SincResampler::kChunk);
    for (size_t i = 0; i < in.size(); ++i)
      in[i] = static_cast<float>(std::sin(2 * M_PI * c.hz * static_cast<double>(i) / c.rate));
    auto out = resample_channel(in, c.rate);
    ASSERT_TRUE(out);
    // The tone's level well inside the signal, away from its start and end.
    size_t end = in.size() * 44100 / c.rate - 1000;
    double power = 0;
    for (size_t j = 1000; j < end; ++j) power += double((*out)[j]) * (*out)[j];
    EXPECT_NEAR(std::sqrt(2 * power / double(end - 1000)), c.gain, 0.003)
        << c.hz << " Hz at " << c.rate;
  }
}

// Between the 128 phases the coefficients are interpolated: a tone well inside
// the band comes out as the ideal tone at each output sample's exact input
// position, 64 samples late (taking the nearest phase instead errs by 5e-4).
TEST(Resampler, MatchesTheIdealDelayedTone) {
  for (uint32_t rate : {48000u, 22050u, 32000u}) {
    const double hz = 1000.0;
    std::vector<float> in(6 * SincResampler::kChunk);
    for (size_t i = 0; i < in.size(); ++i)
      in[i] = static_cast<float>(0.5 * std::sin(2 * M_PI * hz * static_cast<double>(i) / rate));
    auto out = resample_channel(in, rate);
    ASSERT_TRUE(out);
    const size_t end = in.size() * 44100 / rate - 2000;
    double worst = 0;
    for (size_t j = 2000; j < end; ++j) {
      const double position = static_cast<double>(j) * rate / 44100.0 - 64.0;
      const double ideal = 0.5 * std::sin(2 * M_PI * hz * position / rate);
      worst = std::max(worst, std::abs((*out)[j] - ideal));
    }
    EXPECT_LT(worst, 1e-5) << rate;
  }
}

TEST(Resampler, KernelsAgreeUpToRounding) {
  std::vector<float> in(3 * SincResampler::kChunk);
  for (size_t i = 0; i < in.size(); ++i) in[i] = std::sin(0.37f * static_cast<float>(i));
  SincResampler fastest(22050, SincResampler::Kernel::kFastest);
  SincResampler portable(22050, SincResampler::Kernel::kPortable);
  std::vector<float> a, b;
  for (size_t start = 0; start < in.size(); start += SincResampler::kChunk) {
    std::span<const float> chunk(in.data() + start, SincResampler::kChunk);
    fastest.process(chunk, a);
    portable.process(chunk, b);
  }
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) ASSERT_NEAR(a[i], b[i], 1e-5) << i;
}

TEST(Resampler, RefusesARateOfZero) {
  auto out = resample_channel(std::vector<float>(10, 1.0f), 0);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().chain_text(), "resampler init: input rate 0 is not valid");
}

}  // namespace
}  // namespace tovu::stems
