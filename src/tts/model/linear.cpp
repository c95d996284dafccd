/*
 * Builds linear layers from named weights, the variant with a bias extending the one without, and
 * applies them with a single tensor call.
 */
#include "tts/model/linear.h"

#include "tensor/linalg.h"

namespace tovu::tts::model {

tensor::TensorResult<Linear> build_linear(size_t in, size_t out, const WeightScope& scope) {
  TOVU_ASSIGN(Linear layer, build_linear_no_bias(in, out, scope));
  TOVU_ASSIGN(layer.bias, get_weight(scope, "bias", {out}));
  return layer;
}

tensor::TensorResult<Linear> build_linear_no_bias(size_t in, size_t out, const WeightScope& scope) {
  // The shape puts out before in, the reverse of the parameter order.
  TOVU_ASSIGN(tensor::Tensor weight, get_matrix_weight(scope, "weight", {out, in}));
  return Linear{std::move(weight), std::nullopt};
}

tensor::TensorResult<tensor::Tensor> linear_forward(const Linear& layer, const tensor::Tensor& x) {
  return tensor::linear(x, layer.weight, layer.bias ? &*layer.bias : nullptr);
}

}  // namespace tovu::tts::model
