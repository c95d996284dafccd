#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tensor/tensor.h"
#include "tts/model/config.h"
#include "tts/model/conv.h"
#include "tts/model/mimi_transformer.h"
#include "tts/model/model_state.h"
#include "tts/model/seanet.h"
#include "tts/model/weight_scope.h"

// The neural audio codec: latent frames to audio (decoder) and back (encoder).
namespace tovu::tts::model {

struct Mimi {
  SEANet encoder;
  SEANet decoder;
  MimiTransformer encoder_transformer;
  MimiTransformer decoder_transformer;
  // The quantizer's output projection, a kernel-1 convolution without bias:
  // weight [output_dimension, dimension, 1], kept as stored.
  tensor::Tensor output_proj;
  // Present when the frame rate differs from the encoder's own.
  std::optional<StreamConv1d> downsample;
  std::optional<StreamConvTr1d> upsample;
  // Latent frames per second.
  double frame_rate = 0.0;
  // sample_rate / the product of the SEANet ratios.
  double encoder_frame_rate = 0.0;
  uint64_t sample_rate = 0;
  uint64_t channels = 0;
  uint64_t quantizer_dimension = 0;
};

// A codec transformer named "mimi.encoder_transformer" or
// "mimi.decoder_transformer", its weights under that name in the root scope:
// the layers (with both layer scales) under "{name}.transformer", an input
// projection when input_dimension differs from d_model and one output
// projection "output_projs.{k}" for every output width that differs from it.
tensor::TensorResult<MimiTransformer> build_mimi_transformer(
    size_t input_dimension, std::vector<size_t> output_dimensions, size_t d_model, size_t num_heads,
    size_t num_layers, size_t context, float max_period, size_t dim_feedforward,
    const std::string& name, const WeightScope& root);

// Assembles the codec from its built parts, looking up the quantizer output
// projection and, when the frame rates differ, the downsampling and
// upsampling layers under the scope "mimi". Fails when the encoder frame rate
// is below the frame rate (a resampling stride of 0).
tensor::TensorResult<Mimi> build_mimi(SEANet encoder, SEANet decoder,
                                      MimiTransformer encoder_transformer,
                                      MimiTransformer decoder_transformer, double frame_rate,
                                      double encoder_frame_rate, uint64_t sample_rate,
                                      uint64_t channels, uint64_t dimension,
                                      uint64_t output_dimension, std::optional<uint64_t> inner_dim,
                                      std::optional<uint64_t> outer_dim, const WeightScope& scope);

// The whole codec from the mimi section: encoder, decoder, encoder
// transformer, decoder transformer, then the assembly.
tensor::TensorResult<Mimi> build_codec(const MimiConfig& config, const WeightScope& root);

// Truncation toward zero; negative values and NaN give 0, values beyond the
// range its maximum.
uint64_t truncate_to_unsigned(double v);

// A copy with its own layer objects and texts, sharing every tensor.
Mimi clone_mimi(const Mimi& mimi);

// One decode step: x [B, output_dimension, T] (latent frames after the
// quantizer output projection) → audio [B, channels, samples], T frames'
// worth. state is the codec's own, empty at the first frame of a run; step
// is the frame's index within the run.
tensor::TensorResult<tensor::Tensor> mimi_decode_step(const Mimi& mimi, const tensor::Tensor& x,
                                                      ModelState& state, uint64_t step);

}  // namespace tovu::tts::model
