#include "stems/resampler.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "stems/sample_buffer.h"
#include "stems/stereo_audio.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tovu::stems {
namespace {

constexpr size_t kRows = SincResampler::kPhases + 3;
constexpr double kHalfWidth = SincResampler::kTaps / 2.0;

double squared_blackman_harris(double x) {
  if (x <= -kHalfWidth || x >= kHalfWidth) return 0.0;
  double u = 2.0 * std::numbers::pi * (x + kHalfWidth) / SincResampler::kTaps;
  double w =
      0.35875 - 0.48829 * std::cos(u) + 0.14128 * std::cos(2 * u) - 0.01168 * std::cos(3 * u);
  return w * w;
}

// The low-pass kernel at an offset of x input samples.
double low_pass(double x, double cutoff) {
  double a = std::numbers::pi * cutoff * x;
  double sinc = a == 0.0 ? 1.0 : std::sin(a) / a;
  return cutoff * sinc * squared_blackman_harris(x);
}

// Four inner products of kTaps samples with four consecutive table rows.
void dot4_portable(const float* x, const float* rows, float* sums) {
  using v4 = float __attribute__((vector_size(16)));
  v4 acc[4] = {};
  for (size_t k = 0; k < SincResampler::kTaps; k += 4) {
    v4 xv;
    __builtin_memcpy(&xv, x + k, sizeof xv);
    for (size_t r = 0; r < 4; ++r) {
      v4 c;
      __builtin_memcpy(&c, rows + r * SincResampler::kTaps + k, sizeof c);
      acc[r] += xv * c;
    }
  }
  for (size_t r = 0; r < 4; ++r) sums[r] = (acc[r][0] + acc[r][1]) + (acc[r][2] + acc[r][3]);
}

#if defined(__x86_64__)
__attribute__((target("avx2,fma"))) void dot4_avx2(const float* x, const float* rows, float* sums) {
  constexpr size_t kT = SincResampler::kTaps;
  // Two accumulators per row keep enough sums in flight to hide the latency
  // of the multiply-adds.
  __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
  __m256 b0 = a0, b1 = a0, b2 = a0, b3 = a0;
  for (size_t k = 0; k < kT; k += 16) {
    __m256 xa = _mm256_loadu_ps(x + k);
    __m256 xb = _mm256_loadu_ps(x + k + 8);
    a0 = _mm256_fmadd_ps(xa, _mm256_loadu_ps(rows + k), a0);
    b0 = _mm256_fmadd_ps(xb, _mm256_loadu_ps(rows + k + 8), b0);
    a1 = _mm256_fmadd_ps(xa, _mm256_loadu_ps(rows + kT + k), a1);
    b1 = _mm256_fmadd_ps(xb, _mm256_loadu_ps(rows + kT + k + 8), b1);
    a2 = _mm256_fmadd_ps(xa, _mm256_loadu_ps(rows + 2 * kT + k), a2);
    b2 = _mm256_fmadd_ps(xb, _mm256_loadu_ps(rows + 2 * kT + k + 8), b2);
    a3 = _mm256_fmadd_ps(xa, _mm256_loadu_ps(rows + 3 * kT + k), a3);
    b3 = _mm256_fmadd_ps(xb, _mm256_loadu_ps(rows + 3 * kT + k + 8), b3);
  }
  // All four horizontal sums at once.
  __m256 s01 = _mm256_hadd_ps(_mm256_add_ps(a0, b0), _mm256_add_ps(a1, b1));
  __m256 s23 = _mm256_hadd_ps(_mm256_add_ps(a2, b2), _mm256_add_ps(a3, b3));
  __m256 s = _mm256_hadd_ps(s01, s23);
  _mm_storeu_ps(sums, _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1)));
}
#endif

}  // namespace

SincResampler::SincResampler(uint32_t input_rate, Kernel kernel)
    : input_rate_(input_rate), table_(kRows * kTaps), history_(kTaps - 1 + kChunk) {
  double ratio = static_cast<double>(kStemsSampleRate) / input_rate;
  // When reducing the rate the band must fit under the output's Nyquist.
  double cutoff = static_cast<double>(ratio < 1.0 ? 0.95f * static_cast<float>(ratio) : 0.95f);
  // Row p (phase p - 1) weights the tap k by the kernel at the offset of the
  // output position from that input sample.
  for (size_t row = 0; row < kRows; ++row) {
    double phase = (static_cast<double>(row) - 1.0) / kPhases;
    for (size_t k = 0; k < kTaps; ++k) {
      double offset = phase + (kHalfWidth - 1.0) - static_cast<double>(k);
      table_[row * kTaps + k] = static_cast<float>(low_pass(offset, cutoff));
    }
  }
  dot4_ = dot4_portable;
#if defined(__x86_64__)
  if (kernel == Kernel::kFastest && __builtin_cpu_supports("avx2") &&
      __builtin_cpu_supports("fma")) {
    dot4_ = dot4_avx2;
  }
#endif
}

uint64_t SincResampler::output_count(uint64_t chunks) const {
  // Outputs j with j * input_rate / 44100 below the samples fed.
  uint64_t fed = chunks * kChunk;
  return (fed * kStemsSampleRate + input_rate_ - 1) / input_rate_;
}

void SincResampler::process(std::span<const float> input, std::vector<float>& out) {
  float* chunk = history_.data() + kTaps - 1;
  std::copy(input.begin(), input.end(), chunk);
  std::fill(chunk + input.size(), chunk + kChunk, 0.0f);
  uint64_t fed_end = fed_ + kChunk;

  size_t at = out.size();
  uint64_t produced = output_count(fed_end / kChunk) - emitted_;
  out.resize(at + produced);
  float* dst = out.data() + at;

  const uint32_t step_whole = input_rate_ / kStemsSampleRate;
  const uint32_t step_rem = input_rate_ % kStemsSampleRate;
  constexpr double kPhaseScale = static_cast<double>(kPhases) / kStemsSampleRate;
  for (uint64_t j = 0; j < produced; ++j) {
    double position = rem_ * kPhaseScale;
    auto q = static_cast<size_t>(position);
    auto r = static_cast<float>(position - static_cast<double>(q));
    // Taps run over the input samples n - 127 .. n; rows q .. q + 3 hold the
    // phases q - 1 .. q + 2.
    float d[4];
    dot4_(history_.data() + (n_ - fed_), table_.data() + q * kTaps, d);
    float rm1 = r - 1.0f, rm2 = r - 2.0f, rp1 = r + 1.0f;
    float w0 = -r * rm1 * rm2 * (1.0f / 6.0f);
    float w1 = rp1 * rm1 * rm2 * 0.5f;
    float w2 = -rp1 * r * rm2 * 0.5f;
    float w3 = rp1 * r * rm1 * (1.0f / 6.0f);
    dst[j] = w0 * d[0] + w1 * d[1] + w2 * d[2] + w3 * d[3];
    n_ += step_whole;
    rem_ += step_rem;
    if (rem_ >= kStemsSampleRate) {
      rem_ -= kStemsSampleRate;
      ++n_;
    }
  }
  fed_ = fed_end;
  emitted_ += produced;
  std::copy(history_.end() - static_cast<ptrdiff_t>(kTaps - 1), history_.end(), history_.begin());
}

Result<std::vector<float>> resample_channel(std::span<const float> samples, uint32_t input_rate) {
  if (input_rate == 0) return error_from_message("resampler init: input rate 0 is not valid");
  SincResampler resampler(input_rate);
  constexpr size_t kChunk = SincResampler::kChunk;
  size_t len = samples.size();
  std::vector<float> out;
  // Every chunk, the zero-filled last one and the flush included.
  reserve_samples(out, resampler.output_count((len + kChunk - 1) / kChunk + 1));
  size_t start = 0;
  for (; start + kChunk <= len; start += kChunk)
    resampler.process(samples.subspan(start, kChunk), out);
  if (start < len) resampler.process(samples.subspan(start), out);
  resampler.process({}, out);
  return out;
}

}  // namespace tovu::stems
