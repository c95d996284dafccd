#pragma once

#include <cstddef>
#include <optional>

#include "tensor/tensor.h"
#include "tts/model/weight_scope.h"

namespace tovu::tts::model {

// A linear layer from `in` to `out` channels: weight [out, in] (kept in f16 or
// bf16 when stored so), optional f32 bias [out].
struct Linear {
  tensor::Tensor weight;
  std::optional<tensor::Tensor> bias;
};

// Looks up "weight" and then "bias" under the scope.
tensor::TensorResult<Linear> build_linear(size_t in, size_t out, const WeightScope& scope);
// Looks up "weight" only.
tensor::TensorResult<Linear> build_linear_no_bias(size_t in, size_t out, const WeightScope& scope);

// x · weightᵀ (+ bias) over the last axis.
tensor::TensorResult<tensor::Tensor> linear_forward(const Linear& layer, const tensor::Tensor& x);

}  // namespace tovu::tts::model
