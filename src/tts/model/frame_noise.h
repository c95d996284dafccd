#pragma once

#include <cstddef>
#include <functional>
#include <optional>

#include "tensor/tensor.h"

namespace tovu::tts::model {

// The Gaussian start value of one frame's flow: [rows, columns] f32 values
// 0 + sqrt(temperature) · z, drawn from the calling thread's own generator.
// With a clamp c, a value whose magnitude exceeds c (or that is NaN) is
// drawn again, so the values follow the normal distribution truncated to
// [-c, c]; a value equal to ±c is kept. Fails with "variation parameter is
// non-finite in (log)normal distribution" when the square root of the
// temperature is not finite, when the clamp is zero, negative or NaN, which
// no draw could satisfy, and when it is so small against the spread that
// fewer than one draw in 10000 would be kept.
tensor::TensorResult<tensor::Tensor> draw_frame_noise(size_t rows, size_t columns,
                                                      float temperature,
                                                      std::optional<float> noise_clamp);

// The same with the standard normal draws taken from `normal`.
tensor::TensorResult<tensor::Tensor> draw_frame_noise_from(size_t rows, size_t columns,
                                                           float temperature,
                                                           std::optional<float> noise_clamp,
                                                           const std::function<double()>& normal);

}  // namespace tovu::tts::model
