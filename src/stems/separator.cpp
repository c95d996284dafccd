/*
 * Splits a stereo track into stems by running models over overlapping segments and blending the
 * results. `open_separator` loads the sessions and fixes the stem names; `separate_stems` walks
 * the track one hop at a time, adds windowed model output into the stems, sums the same windows
 * into `weight`, and divides at the end. That division turns the sums back into signal level, so
 * each segment must enter both sides.
 */
#include "stems/separator.h"

#include <algorithm>

#include "stems/cross_fade.h"
#include "stems/sample_buffer.h"
#include "stems/segment_run.h"

namespace tovu::stems {
namespace {

// Falls back to the four names when there is no "stems" tensor or it has fewer than two sizes. The
// views point at string literals, so they outlive the separator.
Result<std::vector<std::string_view>> stem_names_of(const SeparationSession& first) {
  auto stems = std::find_if(first.outputs.begin(), first.outputs.end(),
                            [](const ValueDescription& d) { return d.name == "stems"; });
  if (stems == first.outputs.end() || !stems->is_tensor() || stems->dimensions.size() < 2) {
    return std::vector<std::string_view>(kStemNames4.begin(), kStemNames4.end());
  }
  int64_t count = stems->dimensions[1];
  if (count == 4) return std::vector<std::string_view>(kStemNames4.begin(), kStemNames4.end());
  if (count == 6) return std::vector<std::string_view>(kStemNames6.begin(), kStemNames6.end());
  return error_from_format("unsupported model: {} stems", count);
}

}  // namespace

Result<Separator> open_separator(const std::vector<std::filesystem::path>& paths, bool gpu) {
  Separator separator;
  for (const auto& path : paths) {
    TOVU_ASSIGN(SeparationSession session, load_separator(path, gpu));
    separator.sessions.push_back(std::move(session));
  }
  if (separator.sessions.size() != 1 && separator.sessions.size() != 4) {
    return error_from_format("expected 1 model file or a bag of 4, got {}",
                             separator.sessions.size());
  }
  // The count check above guarantees a first session; in a bag the other models' sizes are not
  // compared here.
  TOVU_ASSIGN(separator.stem_names, stem_names_of(separator.sessions.front()));
  return separator;
}

Result<std::optional<std::vector<Stem>>> separate_stems(const Separator& separator,
                                                        const StereoAudio& audio,
                                                        StageProgress progress) {
  const size_t n = audio.left.size();
  if (n == 0) return error_from_message("empty input");
  TOVU_TRY(check_separator(separator));
  const size_t sessions = separator.sessions.size();
  const size_t stem_count = separator.stem_names.size();

  const std::vector<float> w = cross_fade_window();
  // Rounds up, so the last segment starts inside the audio: 257985 samples give 1 segment, 257986
  // give 2.
  const size_t segments = (n + kHopSamples - 1) / kHopSamples;
  std::vector<Stem> stems(stem_count);
  for (size_t k = 0; k < stem_count; ++k) {
    reserve_samples(stems[k].left, n);
    reserve_samples(stems[k].right, n);
    stems[k].left.assign(n, 0.0f);
    stems[k].right.assign(n, 0.0f);
    stems[k].name = separator.stem_names[k];
  }
  std::vector<float> weight;
  reserve_samples(weight, n);
  weight.assign(n, 0.0f);
  std::vector<float> segment(2 * kSegmentSamples);
  std::vector<float*> left(stem_count), right(stem_count);
  const size_t runs = sessions * segments;

  for (size_t m = 0; m < segments; ++m) {
    const size_t start = m * kHopSamples;
    const size_t len = std::min(n, start + kSegmentSamples) - start;
    // A short last segment leaves its rest at zero instead of the previous segment's samples.
    std::fill(segment.begin(), segment.end(), 0.0f);
    std::copy_n(audio.left.begin() + static_cast<ptrdiff_t>(start), len, segment.begin());
    std::copy_n(audio.right.begin() + static_cast<ptrdiff_t>(start), len,
                segment.begin() + kSegmentSamples);
    for (size_t k = 0; k < stem_count; ++k) {
      left[k] = stems[k].left.data() + start;
      right[k] = stems[k].right.data() + start;
    }

    for (size_t i = 0; i < sessions; ++i) {
      float done = static_cast<float>(m * sessions + i) / static_cast<float>(runs);
      if (!progress(kSeparateStage, done)) return std::optional<std::vector<Stem>>();
      TOVU_TRY(add_segment_run(separator, i, segment.data(), w, len, left, right));
    }
    // Added once per segment, not per session: a stem gets its samples from one model, even in a
    // bag.
    float* ws = weight.data() + start;
    for (size_t t = 0; t < len; ++t) ws[t] += w[t];
  }
  // The answer to the closing report cannot stop anything any more.
  (void)progress(kSeparateStage, static_cast<float>(runs) / static_cast<float>(runs));

  // Where the window sum is 0, as at the first sample, the quotient becomes 0 / 1e-8 = 0 rather
  // than 0 / 0.
  for (float& v : weight) v = std::max(v, 1e-8f);
  for (Stem& stem : stems) {
    for (size_t t = 0; t < n; ++t) stem.left[t] /= weight[t];
    for (size_t t = 0; t < n; ++t) stem.right[t] /= weight[t];
  }
  return std::optional<std::vector<Stem>>(std::move(stems));
}

}  // namespace tovu::stems
