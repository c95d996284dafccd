/*
 * Measures the dubbed clips and chooses a speed for each from the time between its own start and
 * the start of the next utterance.
 */
#include "pipeline/fit.h"

#include <cmath>

#include "audio/wav_reader.h"
#include "pipeline/clip_path.h"

namespace tovu::pipeline {

namespace {

constexpr double kGapBeforeNext = 0.15;
constexpr double kShortestWindow = 0.1;
constexpr double kNoChangeRatio = 1.02;
constexpr double kLargestRatio = 1.38;

}  // namespace

Result<double> clip_duration(const std::filesystem::path& work_dir, std::string_view lang,
                             size_t index) {
  auto format = audio::read_wav_format(utterance_clip_path(work_dir, lang, index));
  if (!format) return audio::wrap_wav_error(format.error());
  return static_cast<double>(format->frames()) / static_cast<double>(format->sample_rate);
}

std::vector<SegmentFit> fit_segment_ratio(const std::vector<Utterance>& utterances,
                                          const std::vector<double>& durations, double total) {
  std::vector<SegmentFit> fits;
  fits.reserve(utterances.size());
  for (size_t i = 0; i < utterances.size(); ++i) {
    double start = utterances[i].start;
    double end = i + 1 < utterances.size() ? utterances[i + 1].start - kGapBeforeNext : total;
    // Close or overlapping starts can put the end too early: with starts 1.0 and 1.05 it is 0.90,
    // raised here to 1.1. std::fmax also drops a NaN `total` in favour of the other operand.
    end = std::fmax(end, start + kShortestWindow);
    // Throws std::out_of_range when there are fewer durations than utterances.
    double ratio = durations.at(i) / (end - start);
    // A NaN ratio fails both comparisons and so ends up clamped.
    if (ratio <= kNoChangeRatio) {
      fits.push_back({1.0, false});
    } else if (ratio <= kLargestRatio) {
      fits.push_back({ratio, false});
    } else {
      fits.push_back({kLargestRatio, true});
    }
  }
  return fits;
}

}  // namespace tovu::pipeline
