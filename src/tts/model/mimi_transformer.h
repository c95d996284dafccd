#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "tensor/tensor.h"
#include "tts/model/linear.h"
#include "tts/model/model_state.h"
#include "tts/model/transformer.h"

namespace tovu::tts::model {

// A codec transformer: channels-first input, an optional projection into the
// transformer's width and one output per entry of output_projs.
struct MimiTransformer {
  StreamingTransformer transformer;
  // Present when the input width differs from the transformer's.
  std::optional<Linear> input_proj;
  // One entry per output; an absent layer passes the transformer output on.
  std::vector<std::optional<Linear>> output_projs;
  std::vector<size_t> output_dimensions;
  size_t input_dimension = 0;
  size_t d_model = 0;
};

// x [B, C, T] → one [B, C_k, T] per entry of output_projs, in their order.
tensor::TensorResult<std::vector<tensor::Tensor>> mimi_transformer_forward(
    const MimiTransformer& wrapper, const tensor::Tensor& x, ModelState& state);

}  // namespace tovu::tts::model
