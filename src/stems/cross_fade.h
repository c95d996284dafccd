#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "common/error.h"
#include "stems/separator.h"

namespace tovu::stems {

// The cross-fade window over one segment: linear ramps up from 0 and down to
// 0 at its ends, where neighbouring segments overlap, and 1.0 between.
std::vector<float> cross_fade_window();

// Fails unless the separator has between one model and one per stem name.
Status<> check_separator(const Separator& separator);

// Runs model `i` of the separator on `segment` (2 x kSegmentSamples values) and
// adds the first `len` samples of each stem it supplies, weighted by `w`, into
// that stem's accumulators: `left[k]` and `right[k]` point to where stem k's
// accumulators hold the segment's first sample.
Status<> add_segment_run(const Separator& separator, size_t i, float* segment,
                         const std::vector<float>& w, size_t len, std::span<float* const> left,
                         std::span<float* const> right);

}  // namespace tovu::stems
