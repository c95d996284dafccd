#pragma once

#include <cstddef>

#include "tensor/tensor.h"
#include "tts/model/weight_scope.h"

namespace tovu::tts::model {

// Layer normalisation over the last axis, always with mean removal.
struct LayerNorm {
  tensor::Tensor weight;
  tensor::Tensor bias;
  double eps = 1e-5;
};

// Learned: looks up "weight" then "bias", both [n]. Not learned: n ones and n
// zeros of the scope's element type; nothing is looked up.
tensor::TensorResult<LayerNorm> build_layer_norm(size_t n, double eps, bool learned,
                                                 const WeightScope& scope);

tensor::TensorResult<tensor::Tensor> layer_norm_forward(const LayerNorm& norm,
                                                        const tensor::Tensor& x);

// A per-channel factor on a branch output.
struct LayerScale {
  tensor::Tensor scale;
};

// Looks up "scale" [n].
tensor::TensorResult<LayerScale> build_layer_scale(size_t n, const WeightScope& scope);

// x × scale, channel by channel over the last axis.
tensor::TensorResult<tensor::Tensor> layer_scale_forward(const LayerScale& layer,
                                                         const tensor::Tensor& x);

// x · (1 + scale) + shift, with broadcasting.
tensor::TensorResult<tensor::Tensor> modulate(const tensor::Tensor& x, const tensor::Tensor& shift,
                                              const tensor::Tensor& scale);

}  // namespace tovu::tts::model
