/*
 * Blends separated segments into running sums: the window weights a segment's samples, and each
 * model run adds its weighted stems into the caller's accumulators. check_separator has to pass
 * first, because add_segment_run uses the model index as a stem index without checking it.
 */
#include "stems/cross_fade.h"

#include "stems/segment_run.h"

namespace tovu::stems {
namespace {

// Length of the cross-fade ramps at both ends of a segment.
constexpr size_t kRamp = kSegmentSamples - kHopSamples - 1;

}  // namespace

std::vector<float> cross_fade_window() {
  std::vector<float> w(kSegmentSamples, 1.0f);
  // The ramps mirror each other: with segments kHopSamples apart, the rising weight j / kRamp
  // meets the falling (kRamp - j) / kRamp, so overlapping weights sum to 1.
  for (size_t j = 0; j <= kRamp; ++j) {
    float v = static_cast<float>(j) / static_cast<float>(kRamp);
    w[j] = v;
    w[kSegmentSamples - 1 - j] = v;
  }
  return w;
}

Status<> check_separator(const Separator& separator) {
  const size_t sessions = separator.sessions.size();
  const size_t stem_count = separator.stem_names.size();
  if (sessions == 0 || sessions > stem_count) {
    return error_from_format("a separator of {} stems cannot run {} models", stem_count, sessions);
  }
  return {};
}

Status<> add_segment_run(const Separator& separator, size_t i, float* segment,
                         const std::vector<float>& w, size_t len, std::span<float* const> left,
                         std::span<float* const> right) {
  const size_t sessions = separator.sessions.size();
  TOVU_ASSIGN(StemsOutput out, run_segment(separator.sessions[i], segment));
  // A lone model supplies all stems; otherwise model i supplies only stem i, still read from slot
  // i of its output.
  const size_t first = sessions == 1 ? 0 : i;
  const size_t last = sessions == 1 ? separator.stem_names.size() - 1 : i;
  if (out.count() < (last + 1) * 2 * kSegmentSamples) {
    return error_from_format("stems output holds {} values, too few for stem {}", out.count(),
                             last);
  }
  for (size_t k = first; k <= last; ++k) {
    const float* ol = out.data() + k * 2 * kSegmentSamples;
    const float* orr = ol + kSegmentSamples;
    float* l = left[k];
    float* r = right[k];
    for (size_t t = 0; t < len; ++t) l[t] += ol[t] * w[t];
    for (size_t t = 0; t < len; ++t) r[t] += orr[t] * w[t];
  }
  return {};
}

}  // namespace tovu::stems
