#include "stems/stem_stream.h"

#include <algorithm>
#include <vector>

#include "stems/cross_fade.h"
#include "stems/segment_run.h"

namespace tovu::stems {
namespace {

// The accumulators and weight sums of the frames from the current segment's
// start on: one segment long, shifted by a hop once a hop of frames is final.
class RollingSums {
 public:
  explicit RollingSums(size_t stems)
      : left_(stems, std::vector<float>(kSegmentSamples, 0.0f)),
        right_(stems, std::vector<float>(kSegmentSamples, 0.0f)),
        weight_(kSegmentSamples, 0.0f),
        left_at_(stems),
        right_at_(stems),
        block_(stems) {
    for (size_t k = 0; k < stems; ++k) {
      left_at_[k] = left_[k].data();
      right_at_[k] = right_[k].data();
    }
  }

  std::span<float* const> left() const { return left_at_; }
  std::span<float* const> right() const { return right_at_; }

  void add_weights(const std::vector<float>& w, size_t len) {
    for (size_t t = 0; t < len; ++t) weight_[t] += w[t];
  }

  // Divides the first `count` frames by their weight sums and hands them on.
  Status<> emit(size_t count, const StemBlockSink& sink) {
    for (size_t t = 0; t < count; ++t) weight_[t] = std::max(weight_[t], 1e-8f);
    for (size_t k = 0; k < left_.size(); ++k) {
      for (size_t t = 0; t < count; ++t) left_[k][t] /= weight_[t];
      for (size_t t = 0; t < count; ++t) right_[k][t] /= weight_[t];
      block_[k] = {std::span(left_[k]).first(count), std::span(right_[k]).first(count)};
    }
    return sink(block_);
  }

  // Drops the first hop of frames and opens zeroed room at the end.
  void shift() {
    auto slide = [](std::vector<float>& v) {
      std::copy(v.begin() + kHopSamples, v.end(), v.begin());
      std::fill(v.end() - kHopSamples, v.end(), 0.0f);
    };
    for (auto& v : left_) slide(v);
    for (auto& v : right_) slide(v);
    slide(weight_);
  }

 private:
  std::vector<std::vector<float>> left_, right_;
  std::vector<float> weight_;
  std::vector<float*> left_at_, right_at_;
  std::vector<StemSamples> block_;
};

// The input frames from the current segment's start on, up to a segment.
class InputWindow {
 public:
  explicit InputWindow(StereoBlocks& audio) : audio_(audio) {}

  // Tops the window up to a segment, or to the end of the track.
  Status<> fill() {
    const size_t want = std::min(kSegmentSamples, audio_.frames() - start_) - left_.size();
    TOVU_TRY(audio_.read(want, block_));
    left_.insert(left_.end(), block_.left.begin(), block_.left.end());
    right_.insert(right_.end(), block_.right.begin(), block_.right.end());
    return {};
  }

  void advance() {
    left_.erase(left_.begin(), left_.begin() + kHopSamples);
    right_.erase(right_.begin(), right_.begin() + kHopSamples);
    start_ += kHopSamples;
  }

  const std::vector<float>& left() const { return left_; }
  const std::vector<float>& right() const { return right_; }

 private:
  StereoBlocks& audio_;
  size_t start_ = 0;
  std::vector<float> left_, right_;
  StereoAudio block_;
};

}  // namespace

Result<bool> stream_stems(const Separator& separator, StereoBlocks& audio, StageProgress progress,
                          const StemBlockSink& sink) {
  const size_t n = audio.frames();
  if (n == 0) return error_from_message("empty input");
  TOVU_TRY(check_separator(separator));
  const size_t sessions = separator.sessions.size();

  const std::vector<float> w = cross_fade_window();
  const size_t segments = (n + kHopSamples - 1) / kHopSamples;
  RollingSums sums(separator.stem_names.size());
  InputWindow input(audio);
  std::vector<float> segment(2 * kSegmentSamples);
  const size_t runs = sessions * segments;

  for (size_t m = 0; m < segments; ++m) {
    TOVU_TRY(input.fill());
    const size_t len = input.left().size();
    std::fill(segment.begin(), segment.end(), 0.0f);
    std::copy(input.left().begin(), input.left().end(), segment.begin());
    std::copy(input.right().begin(), input.right().end(), segment.begin() + kSegmentSamples);

    for (size_t i = 0; i < sessions; ++i) {
      float done = static_cast<float>(m * sessions + i) / static_cast<float>(runs);
      if (!progress(kSeparateStage, done)) return false;
      TOVU_TRY(add_segment_run(separator, i, segment.data(), w, len, sums.left(), sums.right()));
    }
    sums.add_weights(w, len);
    if (m + 1 == segments) break;
    // No later segment reaches back before the next one's start.
    TOVU_TRY(sums.emit(kHopSamples, sink));
    sums.shift();
    input.advance();
  }
  // The answer to the closing report cannot stop anything any more.
  (void)progress(kSeparateStage, static_cast<float>(runs) / static_cast<float>(runs));
  TOVU_TRY(sums.emit(n - (segments - 1) * kHopSamples, sink));
  return true;
}

}  // namespace tovu::stems
