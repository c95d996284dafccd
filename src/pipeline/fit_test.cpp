/*
 * Checks the choice of speed with a table of start times and clip lengths, and the measuring of
 * clips with small WAV files written under the names clip_duration() looks for. The files cover a
 * whole clip, one with a partial frame, a truncated one and an absent one.
 */
#include "pipeline/fit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "pipeline/wav_writer.h"
#include "testing/temp_dir.h"

namespace tovu::pipeline {
namespace {

TEST(Fit, RatiosPerWindow) {
  struct Case {
    std::string name;
    std::vector<double> starts;
    std::vector<double> durations;
    double total;
    std::vector<SegmentFit> expected;
  };
  const double nan = std::nan("");
  // In "sped up" the window is 2.0 - 0.15 = 1.85 s for a 2 s clip, a ratio of about 1.08. In
  // "shortest window" the end of 0.90 is raised to 1.1, and 0.2 s in 0.1 s is a ratio of 2, which
  // is clamped.
  Case cases[] = {
      {"fits", {0.0, 2.0}, {1.0, 1.0}, 10.0, {{1.0, false}, {1.0, false}}},
      {"sped up", {0.0, 2.0}, {2.0, 1.0}, 10.0, {{2.0 / 1.85, false}, {1.0, false}}},
      {"clamped", {0.0, 2.0}, {3.0, 1.0}, 10.0, {{1.38, true}, {1.0, false}}},
      // The window never drops below 0.1 s.
      {"shortest window", {1.0, 1.05}, {0.2, 0.0}, 10.0, {{1.38, true}, {1.0, false}}},
      // No gap after the last line.
      {"last line", {8.0}, {2.5}, 10.0, {{1.25, false}}},
      {"at the no-change threshold", {0.0}, {1.02}, 1.0, {{1.0, false}}},
      {"at the largest ratio", {0.0}, {1.38}, 1.0, {{1.38, false}}},
      {"NaN duration", {0.0}, {nan}, 1.0, {{1.38, true}}},
      // A NaN track length leaves the shortest window.
      {"NaN total", {0.0}, {0.1}, nan, {{1.0, false}}},
      {"none", {}, {}, 10.0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Utterance> utterances;
    // The utterance's end is filler, since the fit uses start times only.
    for (double s : c.starts) utterances.push_back({s, s + 1.0, "x"});
    auto fits = fit_segment_ratio(utterances, c.durations, c.total);
    // Must stop the test on a mismatch, as the loop below indexes both lists.
    ASSERT_EQ(fits.size(), c.expected.size());
    for (size_t i = 0; i < fits.size(); ++i) {
      EXPECT_DOUBLE_EQ(fits[i].ratio, c.expected[i].ratio) << i;
      EXPECT_EQ(fits[i].clamped, c.expected[i].clamped) << i;
    }
  }
}

TEST(Fit, ClipDurationReadsTheHeaderOnly) {
  testing::TempDir dir;
  ASSERT_TRUE(
      write_wav_mono16(dir.path() / "utt_es_000.wav", 24000, std::vector<float>(36001)).ok());
  // Stereo at 8 kHz with one sample beyond the last whole frame.
  std::ofstream(dir.path() / "utt_es_001.wav", std::ios::binary) << std::string(
      "RIFF\x2a\0\0\0WAVEfmt \x10\0\0\0\x01\0\x02\0\x40\x1f\0\0\x00\x7d\0\0\x04\0\x10\0"
      "data\x06\0\0\0\x01\0\x02\0\x03\0",
      50);
  // Four bytes are enough to open as RIFF but end before the WAVE tag.
  std::ofstream(dir.path() / "utt_es_002.wav", std::ios::binary) << "RIFF";
  auto d0 = clip_duration(dir.path(), "es", 0);
  ASSERT_TRUE(d0);
  EXPECT_DOUBLE_EQ(*d0, 36001.0 / 24000.0);
  auto d1 = clip_duration(dir.path(), "es", 1);
  ASSERT_TRUE(d1);
  // Six data bytes at 4 bytes per stereo frame hold one whole frame; the leftover sample does not
  // count.
  EXPECT_DOUBLE_EQ(*d1, 1.0 / 8000.0);
  auto d2 = clip_duration(dir.path(), "es", 2);
  ASSERT_FALSE(d2);
  EXPECT_EQ(d2.error().chain_text(), "Ill-formed WAVE file: no WAVE tag found");
  // No file was written for index 3, so the system's error comes through.
  auto d3 = clip_duration(dir.path(), "es", 3);
  ASSERT_FALSE(d3);
  EXPECT_EQ(d3.error().chain_text(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace tovu::pipeline
