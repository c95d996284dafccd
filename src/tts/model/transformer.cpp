/*
 * Builds a stack of pre-norm attention layers from named weights and runs it over a span of
 * positions. The caches and counters live in the caller's ModelState, keyed by module path, so one
 * transformer can serve several streams. A call reads layer 0's counters first, then passes each
 * layer's output to the next along with that same start. Filling the caches takes the same path
 * but ends early in the last layer.
 */
#include "tts/model/transformer.h"

#include <fmt/format.h>

#include "tensor/elementwise.h"
#include "tts/model/rotary.h"

namespace tovu::tts::model {
namespace {

// The name and the scope arrive separately: the name becomes the attention's path in the state,
// the scope finds the weights.
tensor::TensorResult<StreamingTransformerLayer> build_layer(
    size_t d_model, size_t num_heads, bool layer_scale, size_t dim_feedforward,
    std::optional<size_t> context, const tensor::Tensor& rotary_freqs, std::string name,
    const WeightScope& scope) {
  StreamingTransformerLayer layer;
  const WeightScope attn = push_weight_prefix(scope, "self_attn");
  // first_layer_counters looks for this exact spelling. With another suffix here it would find no
  // entry, and each call would start at position 0.
  layer.self_attn.name = fmt::format("{}.self_attn", name);
  layer.self_attn.context = context;
  layer.self_attn.embed_dim = d_model;
  layer.self_attn.num_heads = num_heads;
  layer.self_attn.rotary_freqs = rotary_freqs;
  // One matrix holds three widths side by side, so a width of 16 asks for a weight of [48, 16].
  TOVU_ASSIGN(layer.self_attn.in_proj,
              build_linear_no_bias(d_model, 3 * d_model, push_weight_prefix(attn, "in_proj")));
  TOVU_ASSIGN(layer.self_attn.out_proj,
              build_linear_no_bias(d_model, d_model, push_weight_prefix(attn, "out_proj")));
  TOVU_ASSIGN(layer.norm1,
              build_layer_norm(d_model, 1e-5, true, push_weight_prefix(scope, "norm1")));
  TOVU_ASSIGN(layer.norm2,
              build_layer_norm(d_model, 1e-5, true, push_weight_prefix(scope, "norm2")));
  TOVU_ASSIGN(layer.linear1,
              build_linear_no_bias(d_model, dim_feedforward, push_weight_prefix(scope, "linear1")));
  TOVU_ASSIGN(layer.linear2,
              build_linear_no_bias(dim_feedforward, d_model, push_weight_prefix(scope, "linear2")));
  // When unwanted, the scales are not looked up, so weights without them load, and the empty
  // optionals make layer_forward skip the scaling.
  if (layer_scale) {
    TOVU_ASSIGN(layer.layer_scale_1,
                build_layer_scale(d_model, push_weight_prefix(scope, "layer_scale_1")));
    TOVU_ASSIGN(layer.layer_scale_2,
                build_layer_scale(d_model, push_weight_prefix(scope, "layer_scale_2")));
  }
  return layer;
}

// Every layer of a call starts at the first layer's counters.
AttentionCounters first_layer_counters(const StreamingTransformer& transformer,
                                       const ModelState& state) {
  auto layer0 = state.find(fmt::format("{}.layers.0.self_attn", transformer.name));
  return layer0 == state.end() ? AttentionCounters{} : read_attention_counters(layer0->second);
}

// Each branch normalizes its own input but is added to the unnormalized one. Only the attention
// touches the state.
tensor::TensorResult<tensor::Tensor> layer_forward(const StreamingTransformerLayer& layer,
                                                   const tensor::Tensor& x, ModelState& state,
                                                   const AttentionCounters& first) {
  TOVU_ASSIGN(tensor::Tensor normed, layer_norm_forward(layer.norm1, x));
  TOVU_ASSIGN(tensor::Tensor a,
              streaming_attention_forward(layer.self_attn, normed, state, first.pos, first.l));
  if (layer.layer_scale_1) {
    TOVU_ASSIGN(a, layer_scale_forward(*layer.layer_scale_1, a));
  }
  TOVU_ASSIGN(tensor::Tensor h, tensor::add(x, a));
  // The second branch reads h, which already includes the attention's result, not the layer's
  // input x.
  TOVU_ASSIGN(normed, layer_norm_forward(layer.norm2, h));
  TOVU_ASSIGN(tensor::Tensor f, linear_forward(layer.linear1, normed));
  TOVU_ASSIGN(f, tensor::gelu_tanh(f));
  TOVU_ASSIGN(f, linear_forward(layer.linear2, f));
  if (layer.layer_scale_2) {
    TOVU_ASSIGN(f, layer_scale_forward(*layer.layer_scale_2, f));
  }
  return tensor::add(h, f);
}

}  // namespace

tensor::TensorResult<StreamingTransformer> build_streaming_transformer(
    size_t d_model, size_t num_heads, size_t num_layers, bool layer_scale, size_t dim_feedforward,
    std::optional<size_t> context, float max_period, std::string name, const WeightScope& scope) {
  // The attention splits the width into heads of an even width (rotation pairs).
  if (num_heads == 0 || d_model % num_heads != 0 || (d_model / num_heads) % 2 != 0) {
    // Width 16 passes with 4 heads of width 4, but fails with 3 (remainder 1) and with 16 (head
    // width 1). The zero test comes first because the remainder by 0 is undefined.
    return tensor::tensor_error("{}: cannot split width {} into {} heads of an even width", name,
                                d_model, num_heads);
  }
  // An absent context is accepted; only a given value of 0 is refused.
  if (context && *context == 0) {
    return tensor::tensor_error("{}: the attention context must be at least 1", name);
  }
  StreamingTransformer transformer;
  // Half as many frequencies as the head is wide, 32 for a head of 64. The table is made even when
  // there are no layers.
  TOVU_ASSIGN(transformer.rotary_freqs, rotary_frequencies(d_model / num_heads, max_period));
  for (size_t i = 0; i < num_layers; ++i) {
    TOVU_ASSIGN(StreamingTransformerLayer layer,
                build_layer(d_model, num_heads, layer_scale, dim_feedforward, context,
                            transformer.rotary_freqs, fmt::format("{}.layers.{}", name, i),
                            push_weight_prefix(scope, fmt::format("layers.{}", i))));
    transformer.layers.push_back(std::move(layer));
  }
  // Moved only after the loop, since every layer's path is formatted from it.
  transformer.name = std::move(name);
  return transformer;
}

tensor::TensorResult<tensor::Tensor> streaming_transformer_forward(
    const StreamingTransformer& transformer, const tensor::Tensor& x, ModelState& state) {
  // Must come before the loop: layer 0 advances its own counters as it runs, so after a first call
  // of 5 positions a later read would give 5 instead of 0.
  const AttentionCounters first = first_layer_counters(transformer, state);
  tensor::Tensor h = x;
  for (const StreamingTransformerLayer& layer : transformer.layers) {
    TOVU_ASSIGN(h, layer_forward(layer, h, state, first));
  }
  return h;
}

// The earlier layers run in full because their outputs feed the next layer's keys and values.
tensor::TensorStatus fill_transformer_caches(const StreamingTransformer& transformer,
                                             const tensor::Tensor& x, ModelState& state) {
  // Without layers there is nothing to store, and back() below needs at least one.
  if (transformer.layers.empty()) return {};
  const AttentionCounters first = first_layer_counters(transformer, state);
  tensor::Tensor h = x;
  for (size_t i = 0; i + 1 < transformer.layers.size(); ++i) {
    TOVU_ASSIGN(h, layer_forward(transformer.layers[i], h, state, first));
  }
  // Past the last layer's keys and values nothing feeds a cache.
  const StreamingTransformerLayer& last = transformer.layers.back();
  // The same normalization as in layer_forward, so the stored keys and values match those of a
  // full run.
  TOVU_ASSIGN(const tensor::Tensor normed, layer_norm_forward(last.norm1, h));
  return store_keys_values(last.self_attn, normed, state, first.pos, first.l);
}

std::vector<StreamingTransformerLayer> clone_transformer_layers(
    const std::vector<StreamingTransformerLayer>& layers) {
  // Tensors share their storage when copied; strings are copied.
  return layers;
}

}  // namespace tovu::tts::model
