/*
 * Encodes positions by turning pairs of neighbouring values in query and key heads.
 * rotary_frequencies gives one frequency per pair. apply_rotary checks the shapes, tabulates cos
 * and sin for every step and pair, then has rotate apply the same tables to q and to k. The tables
 * depend on neither batch row nor head, so each angle is worked out once per call.
 */
#include "tts/model/rotary.h"

#include <cmath>
#include <vector>

#include "tensor/elementwise.h"
#include "tensor/thread_pool.h"

namespace tovu::tts::model {
namespace {

using tensor::Tensor;

// Angles of at least this many (steps times half the head width) are shared
// out over the pool.
constexpr size_t kParallelAngles = 256;

tensor::TensorResult<Tensor> rotate(const Tensor& x, const std::vector<float>& cos,
                                    const std::vector<float>& sin, size_t half) {
  // x may be a view with gaps or swapped strides, while the flat index below needs densely packed
  // rows.
  TOVU_ASSIGN(Tensor dense, tensor::contiguous(x));
  TOVU_ASSIGN(Tensor out, Tensor::uninitialized(tensor::DType::F32, x.shape()));
  const size_t steps = x.dim(1), heads = x.dim(2), width = 2 * half;
  const float* src = dense.data<float>();
  float* dst = out.mutable_data<float>();
  for (size_t b = 0; b < x.dim(0); ++b) {
    for (size_t t = 0; t < steps; ++t) {
      const float* c = cos.data() + t * half;
      const float* s = sin.data() + t * half;
      for (size_t h = 0; h < heads; ++h) {
        // Start of one head vector in [B, T, H, D]. With 3 steps, 4 heads and width 8, b = 1, t =
        // 2, h = 1 gives ((3 + 2) · 4 + 1) · 8 = 168.
        const size_t base = ((b * steps + t) * heads + h) * width;
        for (size_t i = 0; i < half; ++i) {
          const float a = src[base + 2 * i], v = src[base + 2 * i + 1];
          dst[base + 2 * i] = a * c[i] - v * s[i];
          dst[base + 2 * i + 1] = a * s[i] + v * c[i];
        }
      }
    }
  }
  return out;
}

}  // namespace

tensor::TensorResult<Tensor> rotary_frequencies(size_t head_dim, float max_period) {
  // For head_dim 8 and max_period 10000, c is about -2.3026, so the four frequencies are 1, 0.1,
  // 0.01 and 0.001.
  const float c = (std::log(max_period) * -2.0f) / static_cast<float>(head_dim);
  TOVU_ASSIGN(Tensor index,
              tensor::arange(0, static_cast<int64_t>(head_dim / 2), tensor::DType::F32));
  TOVU_ASSIGN(Tensor angles, tensor::affine(index, c, 0.0));
  return tensor::exp(angles);
}

tensor::TensorResult<std::pair<Tensor, Tensor>> apply_rotary(const Tensor& freqs, const Tensor& q,
                                                             const Tensor& k, uint64_t offset) {
  TOVU_TRY(tensor::expect_rank(q, 4, "rotary"));
  TOVU_TRY(tensor::expect_rank(k, 4, "rotary"));
  TOVU_TRY(tensor::expect_dtype(q, tensor::DType::F32, "rotary"));
  TOVU_TRY(tensor::expect_dtype(k, tensor::DType::F32, "rotary"));
  const size_t steps = q.dim(1), width = q.dim(3), half = width / 2;
  // The frequency check below cannot catch this: width 7 gives half = 3, which matches the three
  // frequencies made for 7, and the last element would have no partner.
  if (width % 2 != 0) {
    return tensor::tensor_error("rotary: head width {} is odd", width);
  }
  // Head counts are left out on purpose of the comparison, as k may have fewer heads than q; the
  // step count must agree because both use the same tables.
  if (k.dim(0) != q.dim(0) || k.dim(1) != steps || k.dim(3) != width) {
    return tensor::tensor_error("rotary: keys {} do not fit queries {}",
                                tensor::format_shape(k.shape()), tensor::format_shape(q.shape()));
  }
  if (freqs.shape() != tensor::Shape{half}) {
    return tensor::tensor_error("rotary: frequencies {} do not fit head width {}",
                                tensor::format_shape(freqs.shape()), width);
  }
  TOVU_ASSIGN(std::vector<float> f, tensor::to_vec1<float>(freqs));
  // Position of step t: for one step the offset itself, else t + offset, in f32.
  const float start = static_cast<float>(offset);
  std::vector<float> cos(steps * half), sin(steps * half);
  auto angles = [&](size_t t) {
    const float position = steps == 1 ? start : static_cast<float>(t) + start;
    for (size_t i = 0; i < half; ++i) {
      const float angle = position * f[i];
      cos[t * half + i] = std::cos(angle);
      sin[t * half + i] = std::sin(angle);
    }
  };
  // Each step writes only its own slice of half entries, so steps can run in any order without
  // locking. With half = 4, the pool is used from 64 steps on.
  if (steps * half < kParallelAngles) {
    // A frame's step, or the codec's two: not worth waking the pool.
    for (size_t t = 0; t < steps; ++t) angles(t);
  } else {
    // A chunk's text: its steps' angles over the pool.
    tensor::parallel_for(steps, angles);
  }
  TOVU_ASSIGN(Tensor rq, rotate(q, cos, sin, half));
  TOVU_ASSIGN(Tensor rk, rotate(k, cos, sin, half));
  return std::pair{std::move(rq), std::move(rk)};
}

}  // namespace tovu::tts::model
