#include "tts/model/frame_noise.h"

#include <cmath>

#include "tensor/random.h"

namespace tovu::tts::model {

tensor::TensorResult<tensor::Tensor> draw_frame_noise(size_t rows, size_t columns,
                                                      float temperature,
                                                      std::optional<float> noise_clamp) {
  return draw_frame_noise_from(rows, columns, temperature, noise_clamp, tensor::standard_normal);
}

tensor::TensorResult<tensor::Tensor> draw_frame_noise_from(size_t rows, size_t columns,
                                                           float temperature,
                                                           std::optional<float> noise_clamp,
                                                           double (*normal)()) {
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
