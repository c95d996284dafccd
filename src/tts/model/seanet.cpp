/*
 * Builds the codec's encoder and decoder as flat layer lists and runs the residual blocks nested
 * in them. Both builders drive a LayerPlacer, which numbers a new layer by the current length of
 * its list, so the order of the placing calls decides module paths and weight names alike. Once
 * the last layer is placed, finish moves the list out together with the hop. A residual block
 * keeps a list of its own, which forward passes through run_layers with the caller's state before
 * adding the input.
 */
#include "tts/model/seanet.h"

#include <fmt/format.h>

#include <vector>

#include "tensor/elementwise.h"

namespace tovu::tts::model {
namespace {

using tensor::Tensor;
using tensor::TensorResult;

// Appends layers at consecutive indexes k of a SEANet: module path
// "{name}.model.{k}", weights under "model.{k}". Activations use up an index
// too.
class LayerPlacer {
 public:
  // The prefix is pushed while name is still intact: scope_ is declared before name_, so it is
  // initialised before the move empties the parameter.
  LayerPlacer(const WeightScope& root, std::string name)
      : scope_(push_weight_prefix(root, name)), name_(std::move(name)) {}

  tensor::TensorStatus conv(size_t in, size_t out, size_t kernel, size_t stride,
                            const std::string& pad_mode) {
    // path() and scope() both read the list's length before the push, so the module path and the
    // weight prefix carry the same index. On failure nothing is pushed.
    TOVU_ASSIGN(StreamConv1d layer,
                new_stream_conv1d(in, out, kernel, stride, 1, true, pad_mode, path(), scope()));
    layers_.push_back(std::make_unique<StreamConv1d>(std::move(layer)));
    return {};
  }

  tensor::TensorStatus convtr(size_t in, size_t out, size_t kernel, size_t stride) {
    TOVU_ASSIGN(StreamConvTr1d layer,
                new_stream_convtr1d(in, out, kernel, stride, 1, true, path(), scope()));
    layers_.push_back(std::make_unique<StreamConvTr1d>(std::move(layer)));
    return {};
  }

  tensor::TensorStatus residual_blocks(const SEANetConfig& config, size_t dim) {
    // The dilation grows by a factor of dilation_base per block: with a base of 2 and three blocks
    // it runs 1, 2, 4. Only the first convolution of a block is dilated; the second has kernel 1
    // and dilation 1.
    uint64_t dilation = 1;
    for (uint64_t j = 0; j < config.n_residual_layers; ++j) {
      TOVU_ASSIGN(ConvResBlock block,
                  build_residual_block(dim, {config.last_kernel_size, 1}, {dilation, 1},
                                       config.pad_mode, config.compress, path(), scope()));
      layers_.push_back(std::make_unique<ConvResBlock>(std::move(block)));
      dilation *= config.dilation_base;
    }
    return {};
  }

  void elu() { layers_.push_back(std::make_unique<EluLayer>()); }

  // Empties the placer, hence the call on an rvalue only. Ratios 6, 5 and 4 give a hop of 120, and
  // an empty list gives 1.
  SEANet finish(const std::vector<uint64_t>& ratios) && {
    uint64_t hop = 1;
    for (uint64_t r : ratios) hop *= r;
    return {std::move(layers_), std::move(name_), hop};
  }

 private:
  std::string path() const { return fmt::format("{}.model.{}", name_, layers_.size()); }
  WeightScope scope() const {
    return push_weight_prefix(scope_, fmt::format("model.{}", layers_.size()));
  }

  WeightScope scope_;
  std::string name_;
  LayerList layers_;
};

}  // namespace

TensorResult<Tensor> ConvResBlock::forward(const Tensor& x, ModelState& state,
                                           uint64_t step) const {
  return residual_block_forward(*this, x, state, step);
}

std::unique_ptr<StreamLayer> ConvResBlock::clone_layer() const {
  return clone_residual_block(*this);
}

TensorResult<Tensor> residual_block_forward(const ConvResBlock& block, const Tensor& x,
                                            ModelState& state, uint64_t step) {
  TOVU_ASSIGN(const Tensor y, run_layers(block.layers, x, state, step));
  // Compared before the sum so that the error names the block and shows both shapes.
  if (y.shape() != x.shape()) {
    return tensor::tensor_error("{}: block output {} does not match its input {}", block.name,
                                tensor::format_shape(y.shape()), tensor::format_shape(x.shape()));
  }
  return tensor::add(x, y);
}

std::unique_ptr<ConvResBlock> clone_residual_block(const ConvResBlock& block) {
  auto copy = std::make_unique<ConvResBlock>();
  copy->layers = clone_layer_list(block.layers);
  copy->name = block.name;
  return copy;
}

TensorResult<ConvResBlock> build_residual_block(size_t dim, std::pair<size_t, size_t> kernel_sizes,
                                                std::pair<size_t, size_t> dilations,
                                                const std::string& pad_mode, size_t compress,
                                                std::string name, const WeightScope& scope) {
  // Must come before the division below, which a zero would make undefined.
  if (compress == 0) return tensor::tensor_error("{}: compress must be at least 1", name);
  const size_t hidden = dim / compress;
  ConvResBlock block;
  // The index is passed by hand and equals the layer's place in the block: the two ELUs take 0 and
  // 2, the convolutions 1 and 3.
  auto conv = [&](size_t index, size_t in, size_t out, size_t kernel,
                  size_t dilation) -> tensor::TensorStatus {
    TOVU_ASSIGN(StreamConv1d layer,
                new_stream_conv1d(in, out, kernel, 1, dilation, true, pad_mode,
                                  fmt::format("{}.block.{}", name, index),
                                  push_weight_prefix(scope, fmt::format("block.{}", index))));
    block.layers.push_back(std::make_unique<StreamConv1d>(std::move(layer)));
    return {};
  };
  block.layers.push_back(std::make_unique<EluLayer>());
  TOVU_TRY(conv(1, dim, hidden, kernel_sizes.first, dilations.first));
  block.layers.push_back(std::make_unique<EluLayer>());
  TOVU_TRY(conv(3, hidden, dim, kernel_sizes.second, dilations.second));
  // Moved only now, because the lambda reads name by reference for both convolutions.
  block.name = std::move(name);
  return block;
}

SEANet clone_seanet(const SEANet& seanet) {
  return {clone_layer_list(seanet.layers), seanet.name, seanet.hop};
}

// Walks the ratios from last to first, doubling the channels at each. With 64 filters, ratios {6,
// 5, 4} and one residual layer, the strides are 4, 5, 6 and the widths 64, 128, 256, 512; the
// layers take indexes 0 to 11, the closing ELU being 10 and the last convolution 11.
TensorResult<SEANet> build_seanet_encoder(const SEANetConfig& config, const WeightScope& root) {
  const uint64_t filters = config.n_filters;
  LayerPlacer placer(root, "mimi.encoder");
  TOVU_TRY(placer.conv(config.channels, filters, config.kernel_size, 1, config.pad_mode));
  uint64_t m = 1;
  for (auto r = config.ratios.rbegin(); r != config.ratios.rend(); ++r) {
    TOVU_TRY(placer.residual_blocks(config, m * filters));
    placer.elu();
    // The kernel spans two strides: a ratio of 4 gives kernel 8 and stride 4.
    TOVU_TRY(placer.conv(m * filters, 2 * m * filters, 2 * *r, *r, config.pad_mode));
    m *= 2;
  }
  placer.elu();
  TOVU_TRY(
      placer.conv(m * filters, config.dimension, config.residual_kernel_size, 1, config.pad_mode));
  return std::move(placer).finish(config.ratios);
}

TensorResult<SEANet> build_seanet_decoder(const SEANetConfig& config, const WeightScope& root) {
  const uint64_t filters = config.n_filters;
  uint64_t m = 1;
  // One doubling per ratio, undone by one halving per ratio below: three ratios give 8, then 4, 2,
  // 1. The last convolution can therefore take exactly `filters` channels.
  for (size_t i = 0; i < config.ratios.size(); ++i) m *= 2;
  LayerPlacer placer(root, "mimi.decoder");
  TOVU_TRY(placer.conv(config.dimension, m * filters, config.kernel_size, 1, config.pad_mode));
  for (uint64_t r : config.ratios) {
    placer.elu();
    // Upsampling comes before the residual blocks, the reverse of the encoder's stage. The blocks
    // must have the width this layer puts out, so m is halved only after both calls.
    TOVU_TRY(placer.convtr(m * filters, m * filters / 2, 2 * r, r));
    TOVU_TRY(placer.residual_blocks(config, m * filters / 2));
    m /= 2;
  }
  placer.elu();
  TOVU_TRY(placer.conv(filters, config.channels, config.residual_kernel_size, 1, config.pad_mode));
  return std::move(placer).finish(config.ratios);
}

}  // namespace tovu::tts::model
