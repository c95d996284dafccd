/*
 * Computes grouped 1-D convolution and its transpose on f32 tensors by turning each into matrix
 * products, one for each batch item and channel group. The operands are checked first, in an order
 * that lets later size arithmetic rely on earlier tests; views are then made dense so that raw
 * pointers can index them. The forward direction gathers the input steps each output step needs
 * and multiplies once; the transposed one multiplies first and then scatters the responses over
 * the output. Both start from a zeroed output, which is already the answer before bias when there
 * is nothing to multiply, and add the bias last.
 */
#include "tensor/conv.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "tensor/kernels.h"
#include "tensor/views.h"

namespace tovu::tensor {
namespace {

// y[j * y_ld + t] = dot(row j of `rows`, column t of `columns`) for rows [0,
// count) and columns [0, lanes): rows of k values k apart, columns read
// through their rows of lanes values ld apart; summed as every product is
// (kernels.h).
void rows_by_columns(const float* rows, size_t count, size_t k, const float* columns, size_t ld,
                     size_t lanes, float* y, size_t y_ld) {
  // The kernel finds element i of a column through offsets[i], so equally spaced rows become
  // multiples of ld: with ld 10, element 2 of column t is columns[20 + t].
  std::vector<size_t> offsets(k);
  for (size_t i = 0; i < k; ++i) offsets[i] = i * ld;
  kernels::best_kernels().outer_block({rows, columns, offsets.data(), k, y, y_ld}, 0, count, 0,
                                      lanes);
}

// Once this passes, callers can divide by stride, dilation and groups and take K - 1 without
// wrapping below zero. How channels, groups and bias length fit together differs by direction and
// is left to them.
TensorStatus check_operands(const Tensor& x, const Tensor& weight, const Tensor* bias,
                            size_t stride, size_t dilation, size_t groups, const char* op) {
  TOVU_TRY(expect_dtype(x, DType::F32, op));
  TOVU_TRY(expect_dtype(weight, DType::F32, op));
  if (stride == 0 || dilation == 0 || groups == 0) {
    return tensor_error("{}: stride {}, dilation {} and groups {} must be at least 1", op, stride,
                        dilation, groups);
  }
  if (x.rank() != 3 || weight.rank() != 3 || weight.dim(2) == 0) {
    return tensor_error("{}: input {} does not fit weight {}", op, format_shape(x.shape()),
                        format_shape(weight.shape()));
  }
  if (bias) TOVU_TRY(expect_dtype(*bias, DType::F32, op));
  return {};
}

// A null bias passes. The shape must be exactly [out_channels], so a single value is not spread
// over several channels.
TensorStatus check_bias(const Tensor* bias, size_t out_channels, const char* op) {
  if (!bias || bias->shape() == Shape{out_channels}) return {};
  return tensor_error("{}: bias {} does not fit {} output channels", op,
                      format_shape(bias->shape()), out_channels);
}

// Adds bias[c] to every step of channel c of a dense [B, C, T] tensor.
TensorStatus add_bias(Tensor& out, const Tensor* bias) {
  if (!bias) return {};
  // The bias may be a strided view, while the loop below indexes it as packed values.
  TOVU_ASSIGN(const Tensor b, contiguous(*bias));
  const float* pb = b.data<float>();
  float* po = out.mutable_data<float>();
  const size_t channels = out.dim(1), steps = out.dim(2);
  // r runs through the channels of all items in turn, so r % channels finds the bias again for
  // each item; with no channels the loop body, and so the modulo, is never reached.
  for (size_t r = 0; r < out.dim(0) * channels; ++r) {
    for (size_t t = 0; t < steps; ++t) po[r * steps + t] += pb[r % channels];
  }
  return {};
}

}  // namespace

TensorResult<Tensor> conv1d(const Tensor& x, const Tensor& weight, const Tensor* bias,
                            size_t stride, size_t dilation, size_t groups) {
  TOVU_TRY(check_operands(x, weight, bias, stride, dilation, groups, "conv1d"));
  const size_t batch = x.dim(0), channels = x.dim(1), steps = x.dim(2);
  const size_t out_channels = weight.dim(0), group_in = weight.dim(1), k = weight.dim(2);
  // The division comes first because group_in * groups could otherwise wrap around and match
  // channels by accident.
  if (group_in > std::numeric_limits<size_t>::max() / groups || group_in * groups != channels ||
      out_channels % groups != 0) {
    return tensor_error("conv1d: input {} does not fit weight {} with {} groups",
                        format_shape(x.shape()), format_shape(weight.shape()), groups);
  }
  TOVU_TRY(check_bias(bias, out_channels, "conv1d"));
  // The first test keeps (k - 1) * dilation + 1 from overflowing in the second, and the second
  // keeps steps - span below from wrapping.
  if (k - 1 > (std::numeric_limits<size_t>::max() - 1) / dilation ||
      (k - 1) * dilation + 1 > steps) {
    return tensor_error("conv1d: input length {} is shorter than kernel {} with dilation {}", steps,
                        k, dilation);
  }
  // With 10 steps, kernel 3, dilation 2 and stride 2, span is 5 and out_steps is 5 / 2 + 1 = 3:
  // the windows start at 0, 2 and 4, and input step 9 is not read.
  const size_t span = (k - 1) * dilation + 1;
  const size_t out_steps = (steps - span) / stride + 1;
  const size_t group_out = out_channels / groups, rows = group_in * k;
  TOVU_ASSIGN(Tensor out, zeros({batch, out_channels, out_steps}));
  // Without input channels each sum is empty, so the output is zero plus the bias.
  if (out.numel() == 0 || rows == 0) {
    TOVU_TRY(add_bias(out, bias));
    return out;
  }
  TOVU_ASSIGN(const Tensor input, contiguous(x));
  TOVU_ASSIGN(const Tensor w, contiguous(weight));
  // A pointwise kernel reads the input as it is; others gather each product's
  // input steps into a [C_in / groups * K, out steps] block first.
  const bool pointwise = k == 1 && stride == 1;
  Tensor columns;
  if (!pointwise) {
    TOVU_ASSIGN(columns, Tensor::uninitialized(DType::F32, {rows, out_steps}));
  }
  const float* px = input.data<float>();
  const float* pw = w.data<float>();
  float* po = out.mutable_data<float>();
  for (size_t b = 0; b < batch; ++b) {
    for (size_t g = 0; g < groups; ++g) {
      const float* xg = px + (b * channels + g * group_in) * steps;
      const float* cols = xg;
      size_t ld = steps;
      if (!pointwise) {
        float* dst = columns.mutable_data<float>();
        for (size_t c = 0; c < group_in; ++c) {
          // Row c * k + j follows the weight's (channel, tap) order, and its column t is input
          // step j * dilation + t * stride. With stride 2 and dilation 2, tap 2 of output step 1
          // reads step 6. The buffer starts uninitialized and is reused, so these loops must fill
          // all of it for each group.
          for (size_t j = 0; j < k; ++j) {
            const float* src = xg + c * steps + j * dilation;
            float* row = dst + (c * k + j) * out_steps;
            for (size_t t = 0; t < out_steps; ++t) row[t] = src[t * stride];
          }
        }
        cols = dst;
        ld = out_steps;
      }
      rows_by_columns(pw + g * group_out * rows, group_out, rows, cols, ld, out_steps,
                      po + (b * out_channels + g * group_out) * out_steps, out_steps);
    }
  }
  TOVU_TRY(add_bias(out, bias));
  return out;
}

TensorResult<Tensor> conv_transpose1d(const Tensor& x, const Tensor& weight, const Tensor* bias,
                                      size_t stride, size_t dilation, size_t groups) {
  TOVU_TRY(check_operands(x, weight, bias, stride, dilation, groups, "conv_transpose1d"));
  const size_t batch = x.dim(0), channels = x.dim(1), steps = x.dim(2);
  const size_t group_out = weight.dim(1), k = weight.dim(2);
  if (channels != weight.dim(0)) {
    return tensor_error("in_channel mismatch between input ({}) and kernel ({})", channels,
                        weight.dim(0));
  }
  if (channels % groups != 0) {
    return tensor_error("in_channel {} is not divisible by the number of groups", channels);
  }
  if (group_out > std::numeric_limits<size_t>::max() / groups) {
    return tensor_error("conv_transpose1d: weight {} with {} groups is too large",
                        format_shape(weight.shape()), groups);
  }
  const size_t out_channels = group_out * groups;
  TOVU_TRY(check_bias(bias, out_channels, "conv_transpose1d"));
  // Must come before the size check, where steps - 1 would wrap.
  if (steps == 0) {
    return tensor_error("conv_transpose1d: input {} has no time steps", format_shape(x.shape()));
  }
  constexpr size_t kMax = std::numeric_limits<size_t>::max();
  // The second test subtracts (k - 1) * dilation + 1 from the maximum, which holds only because
  // the first has shown that this sum fits.
  if (k - 1 > (kMax - 1) / dilation || steps - 1 > (kMax - (k - 1) * dilation - 1) / stride) {
    return tensor_error("conv_transpose1d: output of input {} and weight {} is too long",
                        format_shape(x.shape()), format_shape(weight.shape()));
  }
  // Four steps with stride 2, kernel 3 and dilation 1 give 3 * 2 + 2 + 1 = 9.
  const size_t out_steps = (steps - 1) * stride + (k - 1) * dilation + 1;
  const size_t group_in = channels / groups, rows = group_out * k;
  TOVU_ASSIGN(Tensor out, zeros({batch, out_channels, out_steps}));
  if (out.numel() == 0 || group_in == 0) {
    TOVU_TRY(add_bias(out, bias));
    return out;
  }
  TOVU_ASSIGN(const Tensor input, contiguous(x));
  // The weight as rows of the (output channel, kernel tap) pairs of each
  // group, over the group's input channels.
  TOVU_ASSIGN(const Tensor pairs_first, permute(weight, {1, 2, 0}));
  TOVU_ASSIGN(const Tensor w, contiguous(pairs_first));
  // Each product gives every (output channel, kernel tap) pair's response to
  // every input step; the responses are then added at their output steps.
  TOVU_ASSIGN(Tensor columns, Tensor::uninitialized(DType::F32, {rows, steps}));
  const float* px = input.data<float>();
  const float* pw = w.data<float>();
  float* cols = columns.mutable_data<float>();
  float* po = out.mutable_data<float>();
  // One group's part of the weight. Rows of w are channels values apart, but rows_by_columns
  // expects them packed, group_in apart.
  std::vector<float> group_rows(rows * group_in);
  for (size_t b = 0; b < batch; ++b) {
    for (size_t g = 0; g < groups; ++g) {
      for (size_t r = 0; r < rows; ++r) {
        std::copy_n(pw + r * channels + g * group_in, group_in, group_rows.data() + r * group_in);
      }
      // The group's input channels already lie as rows of steps values, so they serve as the
      // columns without gathering. cols[r * steps + t] becomes pair r's response to input step t.
      rows_by_columns(group_rows.data(), rows, group_in, px + (b * channels + g * group_in) * steps,
                      steps, steps, cols, steps);
      for (size_t o = 0; o < group_out; ++o) {
        float* channel = po + (b * out_channels + g * group_out + o) * out_steps;
        for (size_t j = 0; j < k; ++j) {
          const float* src = cols + (o * k + j) * steps;
          float* dst = channel + j * dilation;
          // Adds rather than stores, since responses can overlap: with stride 2, kernel 3 and
          // dilation 1, output step 2 takes tap 0 of input step 1 and tap 2 of input step 0. Taps
          // are added in increasing order, and another order could round differently.
          for (size_t t = 0; t < steps; ++t) dst[t * stride] += src[t];
        }
      }
    }
  }
  // Waits until all responses are summed, so that each output step gets the bias once, including
  // steps that no response reaches when the stride leaves gaps.
  TOVU_TRY(add_bias(out, bias));
  return out;
}

}  // namespace tovu::tensor
