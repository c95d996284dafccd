/*
 * Builds and applies the small steps around a transformer's layers: normalisation, a per-channel
 * factor and an outside shift and scale. The build functions fill plain structs, taking learned
 * tensors from a WeightScope, and the forward functions only read them.
 */
#include "tts/model/mlp.h"

#include "tensor/elementwise.h"
#include "tensor/reduce.h"

namespace tovu::tts::model {

tensor::TensorResult<LayerNorm> build_layer_norm(size_t n, double eps, bool learned,
                                                 const WeightScope& scope) {
  // Multiplying by ones and adding zeros changes nothing, so layer_norm_forward needs no separate
  // path for the unlearned kind.
  if (!learned) {
    TOVU_ASSIGN(tensor::Tensor weight, tensor::ones({n}, scope.dtype));
    TOVU_ASSIGN(tensor::Tensor bias, tensor::zeros({n}, scope.dtype));
    return LayerNorm{std::move(weight), std::move(bias), eps};
  }
  TOVU_ASSIGN(tensor::Tensor weight, get_weight(scope, "weight", {n}));
  TOVU_ASSIGN(tensor::Tensor bias, get_weight(scope, "bias", {n}));
  return LayerNorm{std::move(weight), std::move(bias), eps};
}

tensor::TensorResult<tensor::Tensor> layer_norm_forward(const LayerNorm& norm,
                                                        const tensor::Tensor& x) {
  return tensor::layer_norm(x, norm.weight, norm.bias, norm.eps);
}

tensor::TensorResult<LayerScale> build_layer_scale(size_t n, const WeightScope& scope) {
  TOVU_ASSIGN(tensor::Tensor scale, get_weight(scope, "scale", {n}));
  return LayerScale{std::move(scale)};
}

tensor::TensorResult<tensor::Tensor> layer_scale_forward(const LayerScale& layer,
                                                         const tensor::Tensor& x) {
  return tensor::mul(x, layer.scale);
}

tensor::TensorResult<tensor::Tensor> modulate(const tensor::Tensor& x, const tensor::Tensor& shift,
                                              const tensor::Tensor& scale) {
  // Adding 1 makes a zero scale leave x as it is. With x = 2, scale = 0.5 and shift = 1 the result
  // is 2 · 1.5 + 1 = 4.
  TOVU_ASSIGN(tensor::Tensor factor, tensor::affine(scale, 1.0, 1.0));
  TOVU_ASSIGN(tensor::Tensor scaled, tensor::mul(x, factor));
  return tensor::add(scaled, shift);
}

}  // namespace tovu::tts::model
