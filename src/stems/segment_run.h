#pragma once

#include <cstddef>

#include "common/error.h"
#include "stems/separation_session.h"

namespace tovu::stems {

// The network's fixed input length and the distance between segment starts.
inline constexpr size_t kSegmentSamples = 343980;
inline constexpr size_t kHopSamples = 257985;

// The output "stems" of one run, released with this value.
class StemsOutput {
 public:
  StemsOutput(const ort::Api& api, OrtValue* value, const float* data, size_t count)
      : api_(&api), value_(value), data_(data), count_(count) {}
  StemsOutput(StemsOutput&& other) noexcept;
  StemsOutput& operator=(StemsOutput&&) = delete;
  StemsOutput(const StemsOutput&) = delete;
  ~StemsOutput();

  const float* data() const { return data_; }
  size_t count() const { return count_; }

 private:
  const ort::Api* api_;
  OrtValue* value_;
  const float* data_;
  size_t count_;
};

// Runs the session on one segment: `segment` holds 2 x kSegmentSamples values
// (the left row, then the right row) and is lent to the input tensor "mix"
// [1, 2, 343980] for the run. The output "stems" must be a tensor of f32 values
// in memory the CPU can read, with at least four dimensions.
Result<StemsOutput> run_segment(const SeparationSession& session, float* segment);

}  // namespace tovu::stems
