#pragma once

#include <functional>
#include <span>

#include "common/error.h"
#include "stems/separator.h"
#include "stems/stage_progress.h"
#include "stems/stereo_blocks.h"

namespace tovu::stems {

// One stem's samples over a run of frames.
struct StemSamples {
  std::span<const float> left;
  std::span<const float> right;
};

// Takes the next frames of every stem, in the separator's name order.
using StemBlockSink = std::function<Status<>(std::span<const StemSamples>)>;

// separate_stems over a track read a block at a time: the same segments,
// window and arithmetic, so every stem sample is bit for bit the same, but a
// sample goes to `sink` as soon as the last segment covering it has run and
// only about one segment of the track is held at once. Progress is reported
// as separate_stems reports it. True once every frame went to the sink; false
// when `progress` asked to stop.
Result<bool> stream_stems(const Separator& separator, StereoBlocks& audio, StageProgress progress,
                          const StemBlockSink& sink);

}  // namespace tovu::stems
