/*
 * Assembles the audio codec from a config and a weight scope, copies it, and runs its decoding
 * path. build_codec makes both convolution stacks and both transformers, derives the encoder's
 * frame rate from its hop, and hands everything to build_mimi, which adds the quantizer projection
 * and, for unequal rates, the resampling pair. mimi_decode_step sends latents through the
 * upsampler if there is one, then the decoder transformer, then the decoder layers. These stages
 * share one ModelState that carries over between calls, so the frames of a run must come in order.
 */
#include "tts/model/mimi.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <utility>

namespace tovu::tts::model {
namespace {

using tensor::Tensor;
using tensor::TensorResult;

}  // namespace

uint64_t truncate_to_unsigned(double v) {
  // The negated comparison also catches NaN, for which every ordered comparison is false.
  if (!(v > 0.0)) return 0;
  // The bound is 2^64, which a double holds exactly. Casting a value at or beyond it to uint64_t
  // would be undefined, so it is capped first.
  if (v >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

TensorResult<MimiTransformer> build_mimi_transformer(
    size_t input_dimension, std::vector<size_t> output_dimensions, size_t d_model, size_t num_heads,
    size_t num_layers, size_t context, float max_period, size_t dim_feedforward,
    const std::string& name, const WeightScope& root) {
  const WeightScope scope = push_weight_prefix(root, name);
  MimiTransformer wrapper;
  TOVU_ASSIGN(wrapper.transformer,
              build_streaming_transformer(d_model, num_heads, num_layers, true, dim_feedforward,
                                          context, max_period, fmt::format("{}.transformer", name),
                                          push_weight_prefix(scope, "transformer")));
  // With equal widths no projection is made and its weight is not looked up.
  if (input_dimension != d_model) {
    TOVU_ASSIGN(wrapper.input_proj, build_linear_no_bias(input_dimension, d_model,
                                                         push_weight_prefix(scope, "input_proj")));
  }
  for (size_t k = 0; k < output_dimensions.size(); ++k) {
    if (output_dimensions[k] == d_model) {
      // An empty entry keeps the list aligned with output_dimensions. With d_model 8 and outputs
      // {8, 4}, entry 0 is empty and entry 1 is loaded from "output_projs.1".
      wrapper.output_projs.emplace_back();
      continue;
    }
    TOVU_ASSIGN(Linear proj,
                build_linear_no_bias(d_model, output_dimensions[k],
                                     push_weight_prefix(scope, fmt::format("output_projs.{}", k))));
    wrapper.output_projs.emplace_back(std::move(proj));
  }
  wrapper.output_dimensions = std::move(output_dimensions);
  wrapper.input_dimension = input_dimension;
  wrapper.d_model = d_model;
  return wrapper;
}

TensorResult<Mimi> build_mimi(SEANet encoder, SEANet decoder, MimiTransformer encoder_transformer,
                              MimiTransformer decoder_transformer, double frame_rate,
                              double encoder_frame_rate, uint64_t sample_rate, uint64_t channels,
                              uint64_t dimension, uint64_t output_dimension,
                              std::optional<uint64_t> inner_dim, std::optional<uint64_t> outer_dim,
                              const WeightScope& scope) {
  Mimi mimi;
  const WeightScope quantizer = push_weight_prefix(scope, "quantizer");
  TOVU_ASSIGN(mimi.output_proj, get_matrix_weight(push_weight_prefix(quantizer, "output_proj"),
                                                  "weight", {output_dimension, dimension, 1}));
  // A NaN on either side counts as different.
  if (!(frame_rate == encoder_frame_rate)) {
    // Rates of 25 and 12.5 give 2, and 30 against 12.5 gives 2.4, cut to 2. An encoder rate of 25
    // against 50 gives 0.5, cut to 0 and refused below.
    const uint64_t stride = truncate_to_unsigned(encoder_frame_rate / frame_rate);
    // The upper bound keeps 2 * stride from overflowing. It also refuses a frame rate of zero,
    // where a positive encoder rate gives an infinite quotient, capped at the maximum.
    if (stride == 0 || stride > std::numeric_limits<uint64_t>::max() / 2) {
      return tensor::tensor_error(
          "mimi: cannot resample from the encoder frame rate {} to the frame rate {}",
          encoder_frame_rate, frame_rate);
    }
    const WeightScope down = push_weight_prefix(scope, "downsample");
    // The kernel is twice the stride, so neighbouring windows overlap by half.
    TOVU_ASSIGN(mimi.downsample,
                new_stream_conv1d(output_dimension, inner_dim.value_or(output_dimension),
                                  2 * stride, stride, 1, false, "replicate", "mimi.downsample.conv",
                                  push_weight_prefix(down, "conv")));
    const WeightScope up = push_weight_prefix(scope, "upsample");
    // There are as many groups as output channels, so each output channel has a group of its own
    // and the weight's middle dimension is 1.
    TOVU_ASSIGN(mimi.upsample,
                new_stream_convtr1d(outer_dim.value_or(output_dimension), output_dimension,
                                    2 * stride, stride, output_dimension, false,
                                    "mimi.upsample.convtr", push_weight_prefix(up, "convtr")));
  }
  mimi.encoder = std::move(encoder);
  mimi.decoder = std::move(decoder);
  mimi.encoder_transformer = std::move(encoder_transformer);
  mimi.decoder_transformer = std::move(decoder_transformer);
  mimi.frame_rate = frame_rate;
  mimi.encoder_frame_rate = encoder_frame_rate;
  mimi.sample_rate = sample_rate;
  mimi.channels = channels;
  // This is the width entering the quantizer's projection, not the output_dimension that leaves
  // it.
  mimi.quantizer_dimension = dimension;
  return mimi;
}

TensorResult<Mimi> build_codec(const MimiConfig& config, const WeightScope& root) {
  TOVU_ASSIGN(SEANet encoder, build_seanet_encoder(config.seanet, root));
  TOVU_ASSIGN(SEANet decoder, build_seanet_decoder(config.seanet, root));
  const MimiTransformerConfig& t = config.transformer;
  // Both transformers use the same settings and differ only in the name, which also selects their
  // weights.
  auto transformer = [&](const char* name) {
    return build_mimi_transformer(t.input_dimension,
                                  {t.output_dimensions.begin(), t.output_dimensions.end()},
                                  t.d_model, t.num_heads, t.num_layers, t.context,
                                  static_cast<float>(t.max_period), t.dim_feedforward, name, root);
  };
  TOVU_ASSIGN(MimiTransformer encoder_transformer, transformer("mimi.encoder_transformer"));
  TOVU_ASSIGN(MimiTransformer decoder_transformer, transformer("mimi.decoder_transformer"));
  // The hop is read here, before the encoder is moved into build_mimi. At 24000 samples per second
  // a hop of 960 gives 25 frames per second.
  const double encoder_frame_rate =
      static_cast<double>(config.sample_rate) / static_cast<double>(encoder.hop);
  return build_mimi(std::move(encoder), std::move(decoder), std::move(encoder_transformer),
                    std::move(decoder_transformer), config.frame_rate, encoder_frame_rate,
                    config.sample_rate, config.channels, config.quantizer.dimension,
                    config.quantizer.output_dimension, config.inner_dim, config.outer_dim,
                    push_weight_prefix(root, "mimi"));
}

// The SEANets reach their layers through pointers and so go through clone_seanet, while the other
// members are assigned. A field added to Mimi must be added here too, or copies keep its default.
Mimi clone_mimi(const Mimi& mimi) {
  Mimi copy;
  copy.encoder = clone_seanet(mimi.encoder);
  copy.decoder = clone_seanet(mimi.decoder);
  copy.encoder_transformer = mimi.encoder_transformer;
  copy.decoder_transformer = mimi.decoder_transformer;
  copy.output_proj = mimi.output_proj;
  copy.downsample = mimi.downsample;
  copy.upsample = mimi.upsample;
  copy.frame_rate = mimi.frame_rate;
  copy.encoder_frame_rate = mimi.encoder_frame_rate;
  copy.sample_rate = mimi.sample_rate;
  copy.channels = mimi.channels;
  copy.quantizer_dimension = mimi.quantizer_dimension;
  return copy;
}

TensorResult<Tensor> mimi_decode_step(const Mimi& mimi, const Tensor& x, ModelState& state,
                                      uint64_t step) {
  Tensor y = x;
  if (mimi.upsample) {
    TOVU_ASSIGN(y, streaming_convtr1d_forward(*mimi.upsample, y, state));
  }
  TOVU_ASSIGN(std::vector<Tensor> outputs,
              mimi_transformer_forward(mimi.decoder_transformer, y, state));
  // A config without output dimensions builds a transformer with no output projections. The check
  // guards front(), which is undefined on an empty vector. If there are several outputs, only the
  // first is decoded.
  if (outputs.empty()) {
    return tensor::tensor_error("{} has no output", mimi.decoder_transformer.transformer.name);
  }
  return run_layers(mimi.decoder.layers, outputs.front(), state, step);
}

}  // namespace tovu::tts::model
