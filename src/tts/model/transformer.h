#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "tensor/tensor.h"
#include "tts/model/attention.h"
#include "tts/model/linear.h"
#include "tts/model/mlp.h"
#include "tts/model/model_state.h"
#include "tts/model/weight_scope.h"

namespace tovu::tts::model {

// One pre-norm layer: attention and feed-forward branches, each optionally
// scaled per channel before it is added back.
struct StreamingTransformerLayer {
  StreamingAttention self_attn;
  LayerNorm norm1;
  LayerNorm norm2;
  Linear linear1;
  Linear linear2;
  std::optional<LayerScale> layer_scale_1;
  std::optional<LayerScale> layer_scale_2;
};

struct StreamingTransformer {
  std::vector<StreamingTransformerLayer> layers;
  tensor::Tensor rotary_freqs;
  // The prefix of its layers' module paths.
  std::string name;
};

// Builds `num_layers` layers of width `d_model` from the weights under
// "layers.{i}" of the scope. Fails with the first lookup error, or when the
// head count is 0, does not divide the width or gives an odd head width, or
// when the context is 0.
tensor::TensorResult<StreamingTransformer> build_streaming_transformer(
    size_t d_model, size_t num_heads, size_t num_layers, bool layer_scale, size_t dim_feedforward,
    std::optional<size_t> context, float max_period, std::string name, const WeightScope& scope);

// Runs x [B, T, E] through every layer, each advancing its attention state by
// T steps. All layers take the start position and default length from layer
// 0's counters ("pos", "l"), read once before any layer runs; 0 without them.
tensor::TensorResult<tensor::Tensor> streaming_transformer_forward(
    const StreamingTransformer& transformer, const tensor::Tensor& x, ModelState& state);

// The state streaming_transformer_forward leaves, for positions whose output
// nobody reads (a voice's or a text's, before the first frame): the last
// layer stops once its keys and values are stored.
tensor::TensorStatus fill_transformer_caches(const StreamingTransformer& transformer,
                                             const tensor::Tensor& x, ModelState& state);

// A copy whose tensors are the source's own (no weight bytes copied) and whose
// texts are copies.
std::vector<StreamingTransformerLayer> clone_transformer_layers(
    const std::vector<StreamingTransformerLayer>& layers);

}  // namespace tovu::tts::model
