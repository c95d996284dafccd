/*
 * Turns channels-first input into the time-major layout for the transformer, then fans its single
 * result out into separately projected tensors, turned back to channels-first.
 */
#include "tts/model/mimi_transformer.h"

#include "tensor/views.h"

namespace tovu::tts::model {

tensor::TensorResult<std::vector<tensor::Tensor>> mimi_transformer_forward(
    const MimiTransformer& wrapper, const tensor::Tensor& x, ModelState& state) {
  TOVU_TRY(tensor::expect_rank(x, 3, "mimi transformer"));
  TOVU_ASSIGN(tensor::Tensor xt, tensor::transpose(x, 1, 2));
  if (wrapper.input_proj) {
    TOVU_ASSIGN(xt, linear_forward(*wrapper.input_proj, xt));
  }
  TOVU_ASSIGN(const tensor::Tensor y,
              streaming_transformer_forward(wrapper.transformer, xt, state));
  std::vector<tensor::Tensor> outputs;
  for (const std::optional<Linear>& proj : wrapper.output_projs) {
    // Every output starts from the same y, so projections never chain; without a layer, y is only
    // transposed.
    tensor::Tensor o = y;
    if (proj) {
      TOVU_ASSIGN(o, linear_forward(*proj, y));
    }
    TOVU_ASSIGN(o, tensor::transpose(o, 1, 2));
    outputs.push_back(std::move(o));
  }
  return outputs;
}

}  // namespace tovu::tts::model
