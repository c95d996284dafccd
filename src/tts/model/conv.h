#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tensor/tensor.h"
#include "tts/model/model_state.h"
#include "tts/model/weight_scope.h"

// The streaming layers of the codec. Tensors are channels-first [B, C, T].
// A layer keeps what it needs of the past in the ModelState under its module
// path, never in itself, so one built layer serves any number of states.
namespace tovu::tts::model {

// A boxed codec layer in a layer list.
class StreamLayer {
 public:
  virtual ~StreamLayer() = default;

  // One streaming step on the new time steps x. step is the index of the frame
  // within the caller's run, 0 for the first.
  virtual tensor::TensorResult<tensor::Tensor> forward(const tensor::Tensor& x, ModelState& state,
                                                       uint64_t step) const = 0;
  // The same step for several lines at once: item i of x [L, C, T] is line
  // i's, with its own state and step, and item i of the result is what
  // forward gives line i alone. Here one line after the other.
  virtual tensor::TensorResult<tensor::Tensor> forward_lines(const tensor::Tensor& x,
                                                             std::span<ModelState* const> states,
                                                             std::span<const uint64_t> steps) const;
  // A layer of the same kind sharing every tensor, with copies of its texts.
  virtual std::unique_ptr<StreamLayer> clone_layer() const = 0;
  // A convolution's weight and bias (the encoder's reference-voice path reads
  // them); none for the other kinds.
  virtual const tensor::Tensor* weight_tensor() const { return nullptr; }
  virtual const tensor::Tensor* bias_tensor() const { return nullptr; }

 protected:
  StreamLayer() = default;
  StreamLayer(const StreamLayer&) = default;
  StreamLayer& operator=(const StreamLayer&) = default;
};

using LayerList = std::vector<std::unique_ptr<StreamLayer>>;

// A copy of every layer of the list through its own clone_layer.
LayerList clone_layer_list(const LayerList& layers);

// Runs the layers in order, each on the previous one's output, all with the
// same state and step; the first failure ends the run.
tensor::TensorResult<tensor::Tensor> run_layers(const LayerList& layers, const tensor::Tensor& x,
                                                ModelState& state, uint64_t step);

// A 1-D convolution with one group that pads nothing itself: its left context
// comes from its state entry "previous".
struct StreamConv1d final : StreamLayer {
  // [out, in, kernel]; f32, or f16/bf16 as stored (widened exactly when used;
  // small ones of stride 1 are widened when built, see prepared_conv_weight).
  tensor::Tensor weight;
  std::optional<tensor::Tensor> bias;
  // Only "replicate" means something: the first frame of a run is padded with
  // copies of its first step instead of the stored context.
  std::string pad_mode;
  // The module path of its state.
  std::string name;
  size_t stride = 1;
  size_t kernel_size = 1;
  size_t dilation = 1;
  size_t in_channels = 0;

  // The input steps kept between calls: effective kernel minus stride.
  size_t context() const;

  tensor::TensorResult<tensor::Tensor> forward(const tensor::Tensor& x, ModelState& state,
                                               uint64_t step) const override;
  // One product over every line's steps, each weight read once.
  tensor::TensorResult<tensor::Tensor> forward_lines(
      const tensor::Tensor& x, std::span<ModelState* const> states,
      std::span<const uint64_t> steps) const override;
  std::unique_ptr<StreamLayer> clone_layer() const override;
  const tensor::Tensor* weight_tensor() const override { return &weight; }
  const tensor::Tensor* bias_tensor() const override { return bias ? &*bias : nullptr; }
};

// A 1-D transposed convolution (no padding, dilation 1) whose overlapping
// output tail waits in its state entry "partial" for the next call.
struct StreamConvTr1d final : StreamLayer {
  // [in, out / groups, kernel]; f32, or f16/bf16 as stored.
  tensor::Tensor weight;
  std::optional<tensor::Tensor> bias;
  std::string name;
  size_t stride = 1;
  size_t kernel_size = 1;
  size_t out_channels = 0;
  size_t groups = 1;
  // With one group: the weight laid out once as linear rows [out * kernel,
  // in], so that a step is a matrix-vector product over the stored weight.
  std::optional<tensor::Tensor> rows;

  // The output steps carried over between calls: kernel minus stride.
  size_t overlap() const;

  tensor::TensorResult<tensor::Tensor> forward(const tensor::Tensor& x, ModelState& state,
                                               uint64_t step) const override;
  // One product over every line's steps, each weight read once.
  tensor::TensorResult<tensor::Tensor> forward_lines(
      const tensor::Tensor& x, std::span<ModelState* const> states,
      std::span<const uint64_t> steps) const override;
  std::unique_ptr<StreamLayer> clone_layer() const override;
  const tensor::Tensor* weight_tensor() const override { return &weight; }
  const tensor::Tensor* bias_tensor() const override { return bias ? &*bias : nullptr; }
};

// ELU with alpha 1.0; no state.
struct EluLayer final : StreamLayer {
  tensor::TensorResult<tensor::Tensor> forward(const tensor::Tensor& x, ModelState& state,
                                               uint64_t step) const override;
  tensor::TensorResult<tensor::Tensor> forward_lines(
      const tensor::Tensor& x, std::span<ModelState* const> states,
      std::span<const uint64_t> steps) const override;
  std::unique_ptr<StreamLayer> clone_layer() const override;
};

// A convolution over the given weights, sizes taken from the weight's shape
// [out, in, kernel]. Fails when stride, dilation or kernel is 0.
tensor::TensorResult<StreamConv1d> make_stream_conv1d(tensor::Tensor weight,
                                                      std::optional<tensor::Tensor> bias,
                                                      size_t stride, size_t dilation,
                                                      std::string pad_mode, std::string name);

// A transposed convolution over the given weights [in, out / groups, kernel].
// Fails when stride, kernel or groups is 0.
tensor::TensorResult<StreamConvTr1d> make_stream_convtr1d(tensor::Tensor weight,
                                                          std::optional<tensor::Tensor> bias,
                                                          size_t stride, size_t groups,
                                                          std::string name);

// Looks up "conv.weight" [out, in, kernel] and, with bias, "conv.bias" [out].
tensor::TensorResult<StreamConv1d> new_stream_conv1d(size_t in_channels, size_t out_channels,
                                                     size_t kernel_size, size_t stride,
                                                     size_t dilation, bool bias,
                                                     std::string pad_mode, std::string name,
                                                     const WeightScope& scope);

// Looks up "convtr.weight" [in, out / groups, kernel] and, with bias,
// "convtr.bias" [out].
tensor::TensorResult<StreamConvTr1d> new_stream_convtr1d(size_t in_channels, size_t out_channels,
                                                         size_t kernel_size, size_t stride,
                                                         size_t groups, bool bias, std::string name,
                                                         const WeightScope& scope);

// x [B, C, T] → [B, C_out, T / stride]. T must be a non-zero multiple of the
// stride. A fresh state starts from zeros (or, with "replicate" at step 0,
// from the first step repeated); the last context() steps of the padded input
// stay in the state.
tensor::TensorResult<tensor::Tensor> streaming_conv1d_forward(const StreamConv1d& conv,
                                                              const tensor::Tensor& x,
                                                              ModelState& state, uint64_t step);

// x [B, C, T] → [B, C_out, T * stride] (when kernel > stride): the full transposed convolution with
// the carried-over tail of the previous call added to its first steps, and
// its own last overlap() steps (without bias) kept for the next call.
tensor::TensorResult<tensor::Tensor> streaming_convtr1d_forward(const StreamConvTr1d& tconv,
                                                                const tensor::Tensor& x,
                                                                ModelState& state);

}  // namespace tovu::tts::model
