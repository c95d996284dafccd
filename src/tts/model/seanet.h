#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "tensor/tensor.h"
#include "tts/model/config.h"
#include "tts/model/conv.h"
#include "tts/model/model_state.h"
#include "tts/model/weight_scope.h"

// The codec's convolutional encoder and decoder: flat lists of streaming
// layers, residual blocks among them.
namespace tovu::tts::model {

// ELU, convolution, ELU, convolution; the block adds its input to the result.
struct ConvResBlock final : StreamLayer {
  LayerList layers;
  std::string name;

  tensor::TensorResult<tensor::Tensor> forward(const tensor::Tensor& x, ModelState& state,
                                               uint64_t step) const override;
  std::unique_ptr<StreamLayer> clone_layer() const override;
};

// x + the block's layers run in order on x, each with the same state and step.
tensor::TensorResult<tensor::Tensor> residual_block_forward(const ConvResBlock& block,
                                                            const tensor::Tensor& x,
                                                            ModelState& state, uint64_t step);

// A copy whose layers are the block's own layers cloned one by one.
std::unique_ptr<ConvResBlock> clone_residual_block(const ConvResBlock& block);

// A block of `dim` channels whose hidden width is dim / compress: its
// convolutions "{name}.block.1" (kernel and dilation .first) and
// "{name}.block.3" (.second), weights under "block.1" and "block.3".
tensor::TensorResult<ConvResBlock> build_residual_block(
    size_t dim, std::pair<size_t, size_t> kernel_sizes, std::pair<size_t, size_t> dilations,
    const std::string& pad_mode, size_t compress, std::string name, const WeightScope& scope);

struct SEANet {
  LayerList layers;
  // "mimi.encoder" or "mimi.decoder"; layer k's module path is "{name}.model.{k}".
  std::string name;
  // The product of the ratios: audio samples per SEANet frame.
  uint64_t hop = 1;
};

// A copy whose layers share every tensor with the source's.
SEANet clone_seanet(const SEANet& seanet);

// The encoder "mimi.encoder" (audio → latent frames), its weights under
// "mimi.encoder" of the root scope.
tensor::TensorResult<SEANet> build_seanet_encoder(const SEANetConfig& config,
                                                  const WeightScope& root);

// The decoder "mimi.decoder" (latent frames → audio), its weights under
// "mimi.decoder" of the root scope.
tensor::TensorResult<SEANet> build_seanet_decoder(const SEANetConfig& config,
                                                  const WeightScope& root);

}  // namespace tovu::tts::model
