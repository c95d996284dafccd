#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/error.h"

namespace tovu::stems {

// Band-limited windowed-sinc conversion of one channel to 44100 Hz, fed in
// fixed chunks: 128 taps, 128 phases per input sample with cubic interpolation
// between the four nearest, cutoff 0.95 of the lower Nyquist frequency, a
// squared 4-term Blackman-Harris window. Output sample j is the input's
// band-limited value at j / ratio - 64 input samples: the filter's delay is
// kept, nothing is cut.
class SincResampler {
 public:
  static constexpr size_t kChunk = 4096;
  static constexpr size_t kTaps = 128;
  static constexpr size_t kPhases = 128;

  // The inner products: the fastest form the processor runs, or the portable one.
  enum class Kernel { kFastest, kPortable };

  // `input_rate` must be above 0.
  explicit SincResampler(uint32_t input_rate, Kernel kernel = Kernel::kFastest);

  // Processes one chunk: `input` (at most kChunk samples) filled up with zeros
  // to a whole chunk. Appends every output sample the chunk completes.
  void process(std::span<const float> input, std::vector<float>& out);

  // How many samples `chunks` whole chunks give from the start.
  uint64_t output_count(uint64_t chunks) const;

 private:
  uint32_t input_rate_;
  // Rows of kTaps coefficients for the phases -1 to kPhases + 1.
  std::vector<float> table_;
  // The last kTaps - 1 input samples of the previous chunk, then this chunk.
  std::vector<float> history_;
  uint64_t fed_ = 0;
  uint64_t emitted_ = 0;
  // The next output sample and its input position: n_ whole samples and
  // rem_ / 44100 of one.
  uint64_t n_ = 0;
  uint32_t rem_ = 0;
  using DotFn = void (*)(const float* x, const float* rows, float* sums);
  DotFn dot4_;
};

// Converts one channel from `input_rate` to 44100 Hz in chunks of 4096 input
// samples (the last one filled with zeros), then flushes the filter's tail with
// one chunk of zeros.
Result<std::vector<float>> resample_channel(std::span<const float> samples, uint32_t input_rate);

}  // namespace tovu::stems
