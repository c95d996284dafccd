/*
 * Runs 1-D convolutions and transposed convolutions over a signal that arrives in pieces, so that
 * the joined outputs match one pass over the whole signal. A convolution puts the stored end of
 * its earlier input in front of the new steps and stores the new end afterwards; a transposed
 * convolution adds the stored end of its earlier output to its first steps and holds back its own
 * end. Both keep these tensors in the caller's ModelState under the layer's name, so calls on one
 * state must come in signal order and two layers sharing a state need different names. The
 * forward_lines variants do the same for several independent states with one product. The builders
 * check sizes first, because the later arithmetic divides by or subtracts from them.
 */
#include "tts/model/conv.h"

#include <utility>
#include <vector>

#include "tensor/conv.h"
#include "tensor/conv_linear.h"
#include "tensor/elementwise.h"
#include "tensor/inplace.h"
#include "tensor/views.h"

namespace tovu::tts::model {
namespace {

using tensor::Tensor;
using tensor::TensorResult;

// The pointer refers into the optional itself, so it is valid only as long as that optional lives
// and is not reassigned.
const Tensor* optional_ptr(const std::optional<Tensor>& t) { return t ? &*t : nullptr; }

// The layer's module state, made on its first call with `name` = zeros of
// `shape` when the layer keeps any steps: the zero context exists once per
// layer and state.
TensorResult<ModuleState*> module_state(ModelState& state, const std::string& path,
                                        const char* name, const tensor::Shape& shape) {
  // An existing entry is returned as it is, even when its tensor has been taken out. Zeros are
  // therefore made once, and a context lost in a failed call is not silently replaced by silence.
  if (auto it = state.find(path); it != state.end()) return &it->second;
  ModuleState fresh;
  // The last dimension is the number of kept steps. With 0 the entry is still created, but holds
  // no tensor.
  if (shape.back() > 0) {
    TOVU_ASSIGN(Tensor zero, tensor::zeros(shape));
    insert_state_tensor(fresh, name, std::move(zero));
  }
  insert_module_state(state, path, std::move(fresh));
  return &state.find(path)->second;
}

// Picks one of three products. One group uses the prepared rows; one input and one output channel
// per group, such as 5 channels in 5 groups, uses the depthwise form; the rest, such as a weight
// [4, 3, 5] in 2 groups, goes through the general form. The channel checks come first so that
// their messages do not depend on the form chosen.
TensorResult<Tensor> transposed_conv(const StreamConvTr1d& tconv, const Tensor& x) {
  const size_t channels = x.dim(1);
  if (channels != tconv.weight.dim(0)) {
    return tensor::tensor_error("in_channel mismatch between input ({}) and kernel ({})", channels,
                                tconv.weight.dim(0));
  }
  if (tconv.groups > 1 && channels % tconv.groups != 0) {
    return tensor::tensor_error("in_channel {} is not divisible by the number of groups", channels);
  }
  const Tensor* bias = optional_ptr(tconv.bias);
  if (tconv.rows) {
    return tensor::conv_transpose1d_linear(x, *tconv.rows, tconv.kernel_size, bias, tconv.stride);
  }
  if (tconv.groups == channels && tconv.weight.dim(1) == 1) {
    return tensor::conv_transpose1d_depthwise(x, tconv.weight, bias, tconv.stride);
  }
  // The general form gets f32 weights, so this conversion is asked for on each call, not once at
  // build time.
  TOVU_ASSIGN(const Tensor wide, tensor::to_dtype(tconv.weight, tensor::DType::F32));
  return tensor::conv_transpose1d(x, wide, bias, tconv.stride, 1, tconv.groups);
}

// The third size is the dilation or the group count. A zero kernel would wrap around in context(),
// a zero stride would be a divisor in check_steps, and zero groups would be a divisor when the
// weight shape is worked out.
tensor::TensorStatus check_sizes(size_t kernel, size_t stride, size_t third, const char* third_name,
                                 const std::string& name) {
  if (kernel > 0 && stride > 0 && third > 0) return {};
  return tensor::tensor_error("{}: kernel {}, stride {} and {} {} must be at least 1", name, kernel,
                              stride, third_name, third);
}

// The input of one line's step with its left context in front: the stored
// steps (taken out of the state), or at step 0 with "replicate" the first
// step repeated.
TensorResult<Tensor> padded_input(const StreamConv1d& conv, const Tensor& x, ModelState& state,
                                  uint64_t step) {
  const size_t context = conv.context();
  TOVU_ASSIGN(ModuleState * module,
              module_state(state, conv.name, "previous", {x.dim(0), conv.in_channels, context}));
  // From here until keep_context stores the new tail, the state holds no context. An error in
  // between leaves it missing, and the next call stops at the check below.
  std::optional<Tensor> previous = take_state_tensor(*module, "previous");
  if (!previous) return tensor::tensor_error("previous state not found");
  Tensor pad = std::move(*previous);
  // The stored context is dropped here even if the state is not fresh; only the step number
  // decides. With a context of 3 and a first step of value 5, the input starts 5 5 5 5.
  if (step == 0 && conv.pad_mode == "replicate") {
    TOVU_ASSIGN(const Tensor first, tensor::narrow(x, 2, 0, 1));
    TOVU_ASSIGN(pad, tensor::broadcast_to(first, {x.dim(0), x.dim(1), context}));
  }
  return tensor::cat({pad, x}, 2);
}

// Keeps the last context() steps of a line's padded input for its next step.
tensor::TensorStatus keep_context(const StreamConv1d& conv, const Tensor& padded,
                                  ModelState& state) {
  // Needs the module entry that padded_input made or found, since the lookup result is used
  // unchecked. The padded input has context plus T steps, so the tail fits even for a short call:
  // with context 6 and one new step, steps 1 to 6 of 7 are kept, five old and one new.
  const size_t context = conv.context();
  TOVU_ASSIGN(Tensor tail, tensor::narrow(padded, 2, padded.dim(2) - context, context));
  insert_state_tensor(state.find(conv.name)->second, "previous", std::move(tail));
  return {};
}

tensor::TensorStatus check_steps(const StreamConv1d& conv, const Tensor& x) {
  TOVU_TRY(tensor::expect_rank(x, 3, "streaming conv1d"));
  const size_t steps = x.dim(2);
  // Whole strides keep the context length constant and give T / stride outputs. With kernel 4,
  // stride 2 and 4 new steps, 2 context steps make 6 in all, and (6 - 4) / 2 + 1 = 2. Callers run
  // this before touching the state, so a refused length changes nothing there.
  if (steps == 0 || steps % conv.stride != 0) {
    return tensor::tensor_error("Steps must be multiple of stride {}, got {}", conv.stride, steps);
  }
  return {};
}

// A line's module state of the transposed convolution, made with a zero
// carried-over tail on its first step.
TensorResult<ModuleState*> overlap_state(const StreamConvTr1d& tconv, ModelState& state) {
  // The leading 1 is the batch size: each line has a state of its own.
  return module_state(state, tconv.name, "partial", {1, tconv.out_channels, tconv.overlap()});
}

// Adds the tail carried over from a line's previous step to the first steps
// of its full output y [1, C, T] and keeps y's own tail (without bias) for
// the next step.
tensor::TensorStatus carry_overlap(const StreamConvTr1d& tconv, const Tensor& y,
                                   ModuleState* module) {
  const size_t overlap = tconv.overlap();
  const size_t length = y.dim(2);
  TOVU_ASSIGN(Tensor head, tensor::narrow(y, 2, 0, overlap));
  if (std::optional<Tensor> partial = take_state_tensor(*module, "partial")) {
    // A different batch size than in the previous call ends up here. The old tail has already been
    // taken out by then.
    if (partial->shape() != head.shape()) {
      return tensor::tensor_error("partial state {} does not fit output {}",
                                  tensor::format_shape(partial->shape()),
                                  tensor::format_shape(y.shape()));
    }
    TOVU_ASSIGN(const Tensor sum, tensor::add(head, *partial));
    // The sum is written through the view into y's own storage. Callers return a slice of that
    // same y, so without this write the carried steps would be missing from the output.
    TOVU_TRY(tensor::copy_into(head, sum));
  }
  // Taken after the sum is written, because head and tail can share steps. With kernel 5, stride 2
  // and one input step, y has 5 steps and overlap 3: the head is 0 to 2, the tail 2 to 4, and step
  // 2 must carry the older contribution onward.
  TOVU_ASSIGN(Tensor tail, tensor::narrow(y, 2, length - overlap, overlap));
  // The next call's output already contains the bias, so leaving it in the tail would count it
  // twice in the overlapping steps. The [C, 1] shape lets it broadcast over time.
  if (tconv.bias) {
    TOVU_ASSIGN(const Tensor column, tensor::reshape(*tconv.bias, {tconv.bias->dim(0), 1}));
    TOVU_ASSIGN(tail, tensor::sub(tail, column));
  }
  insert_state_tensor(*module, "partial", std::move(tail));
  return {};
}

}  // namespace

// Steps must have an entry for each state. When a line fails, the lines before it have already
// advanced their states.
TensorResult<Tensor> StreamLayer::forward_lines(const Tensor& x,
                                                std::span<ModelState* const> states,
                                                std::span<const uint64_t> steps) const {
  std::vector<Tensor> out(states.size());
  for (size_t i = 0; i < states.size(); ++i) {
    TOVU_ASSIGN(const Tensor own, tensor::narrow(x, 0, i, 1));
    TOVU_ASSIGN(out[i], forward(own, *states[i], steps[i]));
  }
  return tensor::cat(out, 0);
}

LayerList clone_layer_list(const LayerList& layers) {
  LayerList copy;
  copy.reserve(layers.size());
  for (const auto& layer : layers) copy.push_back(layer->clone_layer());
  return copy;
}

// An empty list returns x unchanged. After a failure, the layers that already ran keep their
// advanced state, so the same step cannot simply be repeated on it.
TensorResult<Tensor> run_layers(const LayerList& layers, const Tensor& x, ModelState& state,
                                uint64_t step) {
  Tensor y = x;
  for (const auto& layer : layers) {
    TOVU_ASSIGN(y, layer->forward(y, state, step));
  }
  return y;
}

// Kernel 7 with dilation 4 spans 25 steps, so stride 1 leaves 24 to keep. The comparison guards
// the unsigned subtraction: kernel 3 with stride 4 gives 0, not a wrapped value.
size_t StreamConv1d::context() const {
  const size_t span = (kernel_size - 1) * dilation + 1;
  return span > stride ? span - stride : 0;
}

TensorResult<Tensor> StreamConv1d::forward(const Tensor& x, ModelState& state,
                                           uint64_t step) const {
  return streaming_conv1d_forward(*this, x, state, step);
}

// Padding is done line by line, because each line has its own stored context and step number; the
// padded lines then have equal lengths and can be joined into one batch.
TensorResult<Tensor> StreamConv1d::forward_lines(const Tensor& x,
                                                 std::span<ModelState* const> states,
                                                 std::span<const uint64_t> steps) const {
  TOVU_TRY(check_steps(*this, x));
  const Tensor* b = optional_ptr(bias);
  if (context() == 0) {
    for (ModelState* state : states)
      TOVU_TRY(module_state(*state, name, "previous", {1, in_channels, 0}));
    return tensor::conv1d_linear(x, weight, b, stride, dilation);
  }
  std::vector<Tensor> padded(states.size());
  for (size_t i = 0; i < states.size(); ++i) {
    TOVU_ASSIGN(const Tensor own, tensor::narrow(x, 0, i, 1));
    TOVU_ASSIGN(padded[i], padded_input(*this, own, *states[i], steps[i]));
  }
  TOVU_ASSIGN(const Tensor all, tensor::cat(padded, 0));
  TOVU_ASSIGN(Tensor out, tensor::conv1d_linear(all, weight, b, stride, dilation));
  // Contexts are stored only after the product has succeeded. If it fails, every line is left
  // without its context, since padded_input took them all out.
  for (size_t i = 0; i < states.size(); ++i) TOVU_TRY(keep_context(*this, padded[i], *states[i]));
  return out;
}

std::unique_ptr<StreamLayer> StreamConv1d::clone_layer() const {
  return std::make_unique<StreamConv1d>(*this);
}

// Kernel 16 with stride 8 carries 8 steps. A kernel no longer than the stride carries none, and
// the comparison keeps the unsigned difference from wrapping.
size_t StreamConvTr1d::overlap() const { return kernel_size > stride ? kernel_size - stride : 0; }

// The step number is ignored: a fresh state starts with a zero tail, so the first call needs no
// special case.
TensorResult<Tensor> StreamConvTr1d::forward(const Tensor& x, ModelState& state, uint64_t) const {
  return streaming_convtr1d_forward(*this, x, state);
}

TensorResult<Tensor> StreamConvTr1d::forward_lines(const Tensor& x,
                                                   std::span<ModelState* const> states,
                                                   std::span<const uint64_t>) const {
  TOVU_TRY(tensor::expect_rank(x, 3, "streaming conv_transpose1d"));
  std::vector<ModuleState*> modules(states.size());
  for (size_t i = 0; i < states.size(); ++i) {
    TOVU_ASSIGN(modules[i], overlap_state(*this, *states[i]));
  }
  TOVU_ASSIGN(const Tensor y, transposed_conv(*this, x));
  if (overlap() == 0) return y;
  for (size_t i = 0; i < states.size(); ++i) {
    // This is a view of line i within y, so the sum that carry_overlap writes shows up in the
    // slice returned below.
    TOVU_ASSIGN(const Tensor own, tensor::narrow(y, 0, i, 1));
    TOVU_TRY(carry_overlap(*this, own, modules[i]));
  }
  return tensor::narrow(y, 2, 0, y.dim(2) - overlap());
}

std::unique_ptr<StreamLayer> StreamConvTr1d::clone_layer() const {
  return std::make_unique<StreamConvTr1d>(*this);
}

TensorResult<Tensor> EluLayer::forward(const Tensor& x, ModelState&, uint64_t) const {
  return tensor::elu(x, 1.0);
}

// ELU works value by value and keeps nothing, so the whole batch can go through at once.
TensorResult<Tensor> EluLayer::forward_lines(const Tensor& x, std::span<ModelState* const>,
                                             std::span<const uint64_t>) const {
  return tensor::elu(x, 1.0);
}

std::unique_ptr<StreamLayer> EluLayer::clone_layer() const { return std::make_unique<EluLayer>(); }

TensorResult<StreamConv1d> make_stream_conv1d(Tensor weight, std::optional<Tensor> bias,
                                              size_t stride, size_t dilation, std::string pad_mode,
                                              std::string name) {
  TOVU_TRY(tensor::expect_rank(weight, 3, "streaming conv1d"));
  TOVU_TRY(check_sizes(weight.dim(2), stride, dilation, "dilation", name));
  StreamConv1d conv;
  // The sizes are read here because the weight is moved away below.
  conv.in_channels = weight.dim(1);
  conv.kernel_size = weight.dim(2);
  if (stride == 1) {
    TOVU_ASSIGN(weight, tensor::prepared_conv_weight(weight));
  }
  conv.weight = std::move(weight);
  conv.bias = std::move(bias);
  conv.pad_mode = std::move(pad_mode);
  conv.name = std::move(name);
  conv.stride = stride;
  conv.dilation = dilation;
  return conv;
}

TensorResult<StreamConvTr1d> make_stream_convtr1d(Tensor weight, std::optional<Tensor> bias,
                                                  size_t stride, size_t groups, std::string name) {
  TOVU_TRY(tensor::expect_rank(weight, 3, "streaming conv_transpose1d"));
  TOVU_TRY(check_sizes(weight.dim(2), stride, groups, "groups", name));
  StreamConvTr1d tconv;
  // The original weight is kept next to the rows: transposed_conv reads the channel count from it,
  // and weight_tensor hands it out.
  if (groups == 1) {
    TOVU_ASSIGN(const Tensor rows, tensor::transposed_conv_rows(weight));
    TOVU_ASSIGN(tconv.rows, tensor::prepared_conv_weight(rows));
  }
  // A weight [4, 3, 5] with 2 groups gives 3 * 2 = 6 output channels.
  tconv.out_channels = weight.dim(1) * groups;
  tconv.kernel_size = weight.dim(2);
  tconv.weight = std::move(weight);
  tconv.bias = std::move(bias);
  tconv.name = std::move(name);
  tconv.stride = stride;
  tconv.groups = groups;
  return tconv;
}

TensorResult<StreamConv1d> new_stream_conv1d(size_t in_channels, size_t out_channels,
                                             size_t kernel_size, size_t stride, size_t dilation,
                                             bool bias, std::string pad_mode, std::string name,
                                             const WeightScope& scope) {
  // Checked before the lookup, so that a zero size is reported by the layer's name and not as a
  // weight problem.
  TOVU_TRY(check_sizes(kernel_size, stride, dilation, "dilation", name));
  const WeightScope conv = push_weight_prefix(scope, "conv");
  TOVU_ASSIGN(Tensor weight,
              get_matrix_weight(conv, "weight", {out_channels, in_channels, kernel_size}));
  std::optional<Tensor> b;
  if (bias) {
    TOVU_ASSIGN(b, get_weight(conv, "bias", {out_channels}));
  }
  return make_stream_conv1d(std::move(weight), std::move(b), stride, dilation, std::move(pad_mode),
                            std::move(name));
}

TensorResult<StreamConvTr1d> new_stream_convtr1d(size_t in_channels, size_t out_channels,
                                                 size_t kernel_size, size_t stride, size_t groups,
                                                 bool bias, std::string name,
                                                 const WeightScope& scope) {
  // Must come before the weight shape is formed, which divides by groups.
  TOVU_TRY(check_sizes(kernel_size, stride, groups, "groups", name));
  const WeightScope convtr = push_weight_prefix(scope, "convtr");
  TOVU_ASSIGN(Tensor weight, get_matrix_weight(convtr, "weight",
                                               {in_channels, out_channels / groups, kernel_size}));
  std::optional<Tensor> b;
  if (bias) {
    TOVU_ASSIGN(b, get_weight(convtr, "bias", {out_channels}));
  }
  return make_stream_convtr1d(std::move(weight), std::move(b), stride, groups, std::move(name));
}

TensorResult<Tensor> streaming_conv1d_forward(const StreamConv1d& conv, const Tensor& x,
                                              ModelState& state, uint64_t step) {
  TOVU_TRY(check_steps(conv, x));
  const Tensor* bias = optional_ptr(conv.bias);
  // Without context the module entry is empty, so padded_input would report a missing state. The
  // entry is still created, as for the other layers.
  if (conv.context() == 0) {
    TOVU_TRY(module_state(state, conv.name, "previous", {x.dim(0), conv.in_channels, 0}));
    return tensor::conv1d_linear(x, conv.weight, bias, conv.stride, conv.dilation);
  }
  TOVU_ASSIGN(const Tensor padded, padded_input(conv, x, state, step));
  TOVU_ASSIGN(Tensor out,
              tensor::conv1d_linear(padded, conv.weight, bias, conv.stride, conv.dilation));
  TOVU_TRY(keep_context(conv, padded, state));
  return out;
}

// Unlike forward_lines, this gives the whole batch one state, so the carried tail has x's batch
// size and later calls must keep it.
TensorResult<Tensor> streaming_convtr1d_forward(const StreamConvTr1d& tconv, const Tensor& x,
                                                ModelState& state) {
  TOVU_TRY(tensor::expect_rank(x, 3, "streaming conv_transpose1d"));
  TOVU_ASSIGN(ModuleState * module, module_state(state, tconv.name, "partial",
                                                 {x.dim(0), tconv.out_channels, tconv.overlap()}));
  TOVU_ASSIGN(Tensor y, transposed_conv(tconv, x));
  if (tconv.overlap() == 0) return y;
  TOVU_TRY(carry_overlap(tconv, y, module));
  // With kernel 16, stride 8 and 3 input steps, y has 2 * 8 + 16 = 32 steps; the last 8 are held
  // back and 24 = 3 * 8 are returned.
  return tensor::narrow(y, 2, 0, y.dim(2) - tconv.overlap());
}

}  // namespace tovu::tts::model
