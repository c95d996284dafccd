#pragma once

// Random codec weights for tests and benchmarks, under the names a model file
// gives them. The names are written out here from the file format, not taken
// from the builders, so that a naming fault in a builder shows.

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "tensor/safetensors.h"
#include "tensor/tensor.h"
#include "tts/model/config.h"

namespace tovu::tts::model::test {

// A complete config.yaml with a tiny codec: 24 kHz, 12.5 frames per second,
// ratios 8, 6, 5, 4 (an encoder frame rate of 25, so the codec resamples),
// and a decoder transformer context short enough to wrap within a test.
inline std::string tiny_codec_config_text() {
  return R"(flow_lm:
  dtype: float32
  flow: {dim: 8, depth: 1}
  transformer: {hidden_scale: 2, max_period: 10000, d_model: 8, num_heads: 2, num_layers: 1}
  lookup_table: {dim: 8, n_bins: 10, tokenizer: sentencepiece, tokenizer_path: tokenizer.model}
mimi:
  dtype: float32
  sample_rate: 24000
  channels: 1
  frame_rate: 12.5
  seanet:
    dimension: 8
    channels: 1
    n_filters: 2
    n_residual_layers: 1
    ratios: [8, 6, 5, 4]
    kernel_size: 7
    residual_kernel_size: 3
    last_kernel_size: 7
    dilation_base: 2
    pad_mode: constant
    compress: 2
  transformer:
    d_model: 8
    input_dimension: 8
    output_dimensions: [8]
    num_heads: 2
    num_layers: 2
    layer_scale: 0.01
    context: 5
    dim_feedforward: 16
  quantizer:
    dimension: 4
    output_dimension: 8
)";
}

// Fills tensors with uniform values around a centre, each from its own seed.
class RandomWeights {
 public:
  RandomWeights(tensor::TensorMap& tensors, uint32_t seed, tensor::DType dtype)
      : tensors_(tensors), seed_(seed), dtype_(dtype) {}

  // A weight whose values shrink with its fan-in, so activations stay near 1.
  void weight(const std::string& name, const tensor::Shape& shape) {
    size_t fan_in = 1;
    for (size_t i = 1; i < shape.size(); ++i) fan_in *= shape[i];
    add(name, shape, 1.0f / std::sqrt(static_cast<float>(fan_in)), 0.0f);
  }

  void add(const std::string& name, const tensor::Shape& shape, float scale, float center) {
    tensor::Tensor t = tensor::Tensor::uninitialized(tensor::DType::F32, shape).value();
    float* p = t.mutable_data<float>();
    uint32_t s = ++seed_ * 2654435761u + 1;
    for (size_t i = 0; i < t.numel(); ++i) {
      s ^= s << 13;
      s ^= s >> 17;
      s ^= s << 5;
      p[i] = center + scale * (static_cast<float>(s) * (2.0f / 4294967296.0f) - 1.0f);
    }
    tensors_.insert_or_assign(name, tensor::to_dtype(t, dtype_).value());
  }

 private:
  tensor::TensorMap& tensors_;
  uint32_t seed_;
  tensor::DType dtype_;
};

// The weights of a convolution layer "{prefix}.{conv}.weight" and its bias.
inline void add_conv(RandomWeights& w, const std::string& prefix, const char* conv,
                     const tensor::Shape& shape, size_t bias) {
  w.weight(fmt::format("{}.{}.weight", prefix, conv), shape);
  w.add(fmt::format("{}.{}.bias", prefix, conv), {bias}, 0.1f, 0.0f);
}

inline void add_residual_block(RandomWeights& w, const SEANetConfig& c, const std::string& prefix,
                               size_t width) {
  const size_t hidden = width / c.compress;
  add_conv(w, prefix + ".block.1", "conv", {hidden, width, c.last_kernel_size}, hidden);
  add_conv(w, prefix + ".block.3", "conv", {width, hidden, 1}, width);
}

// The weights of `layers` transformer layers of width e and feed-forward
// width f under "{prefix}.layers.{i}".
inline void add_transformer_layers(RandomWeights& w, const std::string& prefix, size_t e, size_t f,
                                   size_t layers, bool layer_scale) {
  for (size_t i = 0; i < layers; ++i) {
    const std::string layer = fmt::format("{}.layers.{}.", prefix, i);
    w.weight(layer + "self_attn.in_proj.weight", {3 * e, e});
    w.weight(layer + "self_attn.out_proj.weight", {e, e});
    for (const char* norm : {"norm1", "norm2"}) {
      w.add(fmt::format("{}{}.weight", layer, norm), {e}, 0.2f, 1.0f);
      w.add(fmt::format("{}{}.bias", layer, norm), {e}, 0.1f, 0.0f);
    }
    w.weight(layer + "linear1.weight", {f, e});
    w.weight(layer + "linear2.weight", {e, f});
    if (!layer_scale) continue;
    w.add(layer + "layer_scale_1.scale", {e}, 0.2f, 0.4f);
    w.add(layer + "layer_scale_2.scale", {e}, 0.2f, 0.4f);
  }
}

inline void add_codec_transformer(RandomWeights& w, const MimiTransformerConfig& c,
                                  const std::string& name) {
  const size_t e = c.d_model;
  add_transformer_layers(w, name + ".transformer", e, c.dim_feedforward, c.num_layers, true);
  if (c.input_dimension != e) w.weight(name + ".input_proj.weight", {e, c.input_dimension});
  for (size_t k = 0; k < c.output_dimensions.size(); ++k) {
    if (c.output_dimensions[k] == e) continue;
    w.weight(fmt::format("{}.output_projs.{}.weight", name, k), {c.output_dimensions[k], e});
  }
}

// Every weight of the codec the configuration describes, stored as `dtype`.
inline tensor::TensorMap codec_weights(const MimiConfig& config, uint32_t seed,
                                       tensor::DType dtype = tensor::DType::F32) {
  tensor::TensorMap tensors;
  RandomWeights w(tensors, seed, dtype);
  const SEANetConfig& s = config.seanet;
  const size_t ratios = s.ratios.size(), nf = s.n_filters;
  auto at = [](const char* seanet, size_t k) { return fmt::format("mimi.{}.model.{}", seanet, k); };

  // Encoder: stages in reverse ratio order, each N_r blocks, an ELU and the
  // downsampling convolution.
  add_conv(w, at("encoder", 0), "conv", {nf, s.channels, s.kernel_size}, nf);
  size_t k = 1, m = 1;
  for (size_t i = ratios; i-- > 0;) {
    for (size_t j = 0; j < s.n_residual_layers; ++j)
      add_residual_block(w, s, at("encoder", k++), m * nf);
    ++k;
    add_conv(w, at("encoder", k++), "conv", {2 * m * nf, m * nf, 2 * s.ratios[i]}, 2 * m * nf);
    m *= 2;
  }
  ++k;
  add_conv(w, at("encoder", k), "conv", {s.dimension, m * nf, s.residual_kernel_size}, s.dimension);

  // Decoder: an ELU, the upsampling transposed convolution and N_r blocks per
  // ratio, in order.
  add_conv(w, at("decoder", 0), "conv", {m * nf, s.dimension, s.kernel_size}, m * nf);
  k = 1;
  for (size_t i = 0; i < ratios; ++i) {
    ++k;
    add_conv(w, at("decoder", k++), "convtr", {m * nf, m * nf / 2, 2 * s.ratios[i]}, m * nf / 2);
    for (size_t j = 0; j < s.n_residual_layers; ++j) {
      add_residual_block(w, s, at("decoder", k++), m * nf / 2);
    }
    m /= 2;
  }
  ++k;
  add_conv(w, at("decoder", k), "conv", {s.channels, nf, s.residual_kernel_size}, s.channels);

  add_codec_transformer(w, config.transformer, "mimi.encoder_transformer");
  add_codec_transformer(w, config.transformer, "mimi.decoder_transformer");

  const QuantizerConfig& q = config.quantizer;
  w.weight("mimi.quantizer.output_proj.weight", {q.output_dimension, q.dimension, 1});
  double hop = 1;
  for (uint64_t r : s.ratios) hop *= static_cast<double>(r);
  const double encoder_frame_rate = static_cast<double>(config.sample_rate) / hop;
  if (encoder_frame_rate != config.frame_rate) {
    const size_t stride = static_cast<size_t>(encoder_frame_rate / config.frame_rate);
    const size_t out = q.output_dimension;
    w.weight("mimi.downsample.conv.conv.weight", {config.inner_dim.value_or(out), out, 2 * stride});
    w.weight("mimi.upsample.convtr.convtr.weight", {config.outer_dim.value_or(out), 1, 2 * stride});
  }
  return tensors;
}

}  // namespace tovu::tts::model::test
