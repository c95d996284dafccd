#include "pipeline/fit.h"

#include <gtest/gtest.h>

#include <cmath>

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
    for (double s : c.starts) utterances.push_back({s, s + 1.0, "x"});
    auto fits = fit_segment_ratio(utterances, c.durations, c.total);
    ASSERT_EQ(fits.size(), c.expected.size());
    for (size_t i = 0; i < fits.size(); ++i) {
      EXPECT_DOUBLE_EQ(fits[i].ratio, c.expected[i].ratio) << i;
      EXPECT_EQ(fits[i].clamped, c.expected[i].clamped) << i;
    }
  }
}

}  // namespace
}  // namespace tovu::pipeline
