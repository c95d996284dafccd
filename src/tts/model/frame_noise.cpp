#include "tts/model/frame_noise.h"

#include <cmath>

#include "tensor/random.h"

namespace tovu::tts::model {
namespace {

// A positive clamp far inside the spread of the draws keeps so few of them
// that a frame would take hours: a clamp that keeps fewer than one draw in
// this many is refused.
constexpr double kMostDrawsPerValue = 10000.0;

// The share of draws std · z that lie within [-clamp, clamp].
double kept_share(float std, float clamp) {
  if (std == 0.0f) return 1.0;
  return std::erf(static_cast<double>(clamp) / (static_cast<double>(std) * M_SQRT2));
}

}  // namespace

tensor::TensorResult<tensor::Tensor> draw_frame_noise(size_t rows, size_t columns,
                                                      float temperature,
                                                      std::optional<float> noise_clamp) {
  return draw_frame_noise_from(rows, columns, temperature, noise_clamp, tensor::standard_normal);
}

tensor::TensorResult<tensor::Tensor> draw_frame_noise_from(size_t rows, size_t columns,
                                                           float temperature,
                                                           std::optional<float> noise_clamp,
                                                           const std::function<double()>& normal) {
  const float std = std::sqrt(temperature);
  if (!std::isfinite(std)) {
    return tensor::tensor_error("variation parameter is non-finite in (log)normal distribution");
  }
  // Without a clamp every draw is kept.
  const float clamp = noise_clamp.value_or(INFINITY);
  // At zero or below (or NaN) nothing but an exact zero could be kept, and
  // the redraw would never end.
  if (!(clamp > 0.0f)) {
    return tensor::tensor_error("noise clamp must be positive, got {}", clamp);
  }
  if (kept_share(std, clamp) * kMostDrawsPerValue < 1.0) {
    return tensor::tensor_error("noise clamp {} keeps fewer than one draw in {} at temperature {}",
                                clamp, kMostDrawsPerValue, temperature);
  }
  TOVU_ASSIGN(tensor::Tensor out,
              tensor::Tensor::uninitialized(tensor::DType::F32, {rows, columns}));
  float* p = out.mutable_data<float>();
  for (size_t i = 0, n = out.numel(); i < n; ++i) {
    float v;
    do {
      v = 0.0f + std * static_cast<float>(normal());
    } while (noise_clamp && !(std::fabs(v) <= clamp));
    p[i] = v;
  }
  return out;
}

}  // namespace tovu::tts::model
