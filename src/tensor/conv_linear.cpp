#include "tensor/conv_linear.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "tensor/elementwise.h"
#include "tensor/kernels.h"
#include "tensor/linalg.h"
#include "tensor/pieces.h"
#include "tensor/views.h"

namespace tovu::tensor {
namespace {

constexpr size_t kMax = std::numeric_limits<size_t>::max();
// The most gathered input taps held at once.
constexpr size_t kColumnBytes = size_t{8} << 20;
// Convolutions of stride 1 with at least kChainMinSteps output steps and at
// most kChainMaxWeightBytes of weights (as f32), and transposed convolutions
// of as many input steps and weights, run in the chain form of the kernels
// over the input as it lies: the steps are the vector lanes and the output
// channels (or output channel and tap pairs) the rows, so that nothing is
// gathered or transposed and a register tile of 24 outputs runs near the
// multiply-add rate. Fewer steps or larger weights go through linear(), whose
// matrix-vector kernels stream the weights in their stored form.
constexpr size_t kChainMinSteps = 16;
constexpr size_t kChainMaxWeightBytes = size_t{2} << 20;
// Pieces of a chain-form convolution hold whole register tiles.
constexpr size_t kPieceRows = 24;
constexpr size_t kPieceSteps = 64;
// A chain-form transposed convolution finds its responses this many input
// steps at a time.
constexpr size_t kResponseSteps = 128;

bool chain_form(size_t steps, size_t weight_elements) {
  return steps >= kChainMinSteps && weight_elements <= kChainMaxWeightBytes / sizeof(float);
}

// Rows [0, rows) by lanes [0, lanes) of o in the chain form, in pieces over
// the pool.
void run_chain(const kernels::Outer& o, size_t rows, size_t lanes) {
  const kernels::ChainBlock kernel = kernels::best_kernels().chain_block;
  detail::for_each_piece(
      rows, kPieceRows, lanes, kPieceSteps, static_cast<double>(rows) * lanes * o.k,
      [&](size_t j0, size_t j1, size_t t0, size_t t1) { kernel(o, j0, j1, t0, t1); });
}

TensorStatus check_float_weight(const Tensor& weight, const char* op) {
  if (weight.dtype() == DType::F32 || weight.dtype() == DType::F16 ||
      weight.dtype() == DType::BF16) {
    return {};
  }
  return tensor_error("{}: unsupported weight dtype {}", op, dtype_name(weight.dtype()));
}

TensorStatus check_bias(const Tensor* bias, size_t out_channels, const char* op) {
  if (!bias) return {};
  TOVU_TRY(expect_dtype(*bias, DType::F32, op));
  if (bias->shape() == Shape{out_channels}) return {};
  return tensor_error("{}: bias {} does not fit {} output channels", op,
                      format_shape(bias->shape()), out_channels);
}

// out + bias[c] on every step of channel c of [B, C, T].
TensorResult<Tensor> with_bias(const Tensor& out, const Tensor* bias) {
  if (!bias) return out;
  TOVU_ASSIGN(const Tensor column, reshape(*bias, {bias->dim(0), 1}));
  return add(out, column);
}

// The output of a transposed convolution of T steps, zeroed.
TensorResult<Tensor> transposed_output(const Tensor& x, size_t channels, size_t kernel,
                                       size_t stride, const char* op) {
  const size_t steps = x.dim(2);
  if (stride == 0 || kernel == 0 || steps == 0) {
    return tensor_error("{}: input {} with kernel {} and stride {}", op, format_shape(x.shape()),
                        kernel, stride);
  }
  if (steps - 1 > (kMax - kernel) / stride) {
    return tensor_error("{}: output of input {} is too long", op, format_shape(x.shape()));
  }
  return zeros({x.dim(0), channels, (steps - 1) * stride + kernel});
}

}  // namespace

TensorResult<Tensor> conv1d_linear(const Tensor& x, const Tensor& weight, const Tensor* bias,
                                   size_t stride, size_t dilation) {
  constexpr const char* op = "conv1d";
  TOVU_TRY(expect_dtype(x, DType::F32, op));
  TOVU_TRY(check_float_weight(weight, op));
  if (stride == 0 || dilation == 0) {
    return tensor_error("{}: stride {} and dilation {} must be at least 1", op, stride, dilation);
  }
  if (x.rank() != 3 || weight.rank() != 3 || weight.dim(2) == 0 || weight.dim(1) != x.dim(1)) {
    return tensor_error("{}: input {} does not fit weight {}", op, format_shape(x.shape()),
                        format_shape(weight.shape()));
  }
  const size_t batch = x.dim(0), channels = x.dim(1), steps = x.dim(2);
  const size_t out_channels = weight.dim(0), k = weight.dim(2);
  TOVU_TRY(check_bias(bias, out_channels, op));
  if (k - 1 > (kMax - 1) / dilation || (k - 1) * dilation + 1 > steps) {
    return tensor_error("{}: input length {} is shorter than kernel {} with dilation {}", op, steps,
                        k, dilation);
  }
  const size_t out_steps = (steps - (k - 1) * dilation - 1) / stride + 1;
  const size_t row = channels * k;
  TOVU_ASSIGN(const Tensor w, reshape(weight, {out_channels, row}));
  TOVU_ASSIGN(const Tensor input, contiguous(x));
  TOVU_ASSIGN(Tensor out, Tensor::uninitialized(DType::F32, {batch, out_channels, out_steps}));
  if (stride == 1 && chain_form(out_steps, out_channels * row)) {
    TOVU_ASSIGN(const Tensor wide, to_dtype(w, DType::F32));
    TOVU_ASSIGN(const Tensor dense, contiguous(wide));
    TOVU_ASSIGN(const Tensor b, bias ? contiguous(*bias) : TensorResult<Tensor>(Tensor()));
    // Element (c, j) of an output step's row reads channel c, j taps later.
    std::vector<size_t> offsets(row);
    for (size_t c = 0; c < channels; ++c) {
      for (size_t j = 0; j < k; ++j) offsets[c * k + j] = c * steps + j * dilation;
    }
    for (size_t n = 0; n < batch; ++n) {
      run_chain({dense.data<float>(), input.data<float>() + n * channels * steps, offsets.data(),
                 row, out.mutable_data<float>() + n * out_channels * out_steps, out_steps, nullptr,
                 bias ? b.data<float>() : nullptr},
                out_channels, out_steps);
    }
    return out;
  }
  // Output steps are computed in blocks, so that a long signal never needs
  // every step's taps in memory at once; a block runs on through the items,
  // so that the steps of a batch of short signals read the weights once.
  const size_t total = batch * out_steps;
  const size_t block =
      std::clamp<size_t>(kColumnBytes / sizeof(float) / std::max<size_t>(row, 1), 1, total);
  TOVU_ASSIGN(const Tensor buffer, Tensor::uninitialized(DType::F32, {block, row}));
  const float* px = input.data<float>();
  float* po = out.mutable_data<float>();
  const kernels::TransposeRows copy_transposed = kernels::best_kernels().transpose_rows;
  std::vector<const float*> runs(row), steps_out(block);
  // Calls part(row of the block, item, first step, steps) for each item's
  // run of steps in rows [r0, r0 + n) of the batch's output steps.
  auto each_run = [&](size_t r0, size_t n, auto&& part) {
    for (size_t r = r0; r < r0 + n;) {
      const size_t b = r / out_steps, t0 = r % out_steps;
      const size_t m = std::min(out_steps - t0, r0 + n - r);
      part(r - r0, b, t0, m);
      r += m;
    }
  };
  for (size_t r0 = 0; r0 < total; r0 += block) {
    const size_t n = std::min(block, total - r0);
    // Row i holds the input taps of its output step in the weight's
    // (channel, tap) order, so that the product is x · weightᵀ.
    TOVU_ASSIGN(Tensor columns, narrow(buffer, 0, 0, n));
    float* pc = columns.mutable_data<float>();
    each_run(r0, n, [&](size_t i0, size_t b, size_t t0, size_t m) {
      if (stride == 1) {
        // Column (c, j) of the run is a run of input row c from step
        // t0 + j * dilation.
        for (size_t c = 0; c < channels; ++c) {
          for (size_t j = 0; j < k; ++j) {
            runs[c * k + j] = px + (b * channels + c) * steps + t0 + j * dilation;
          }
        }
        copy_transposed(runs.data(), row, m, pc + i0 * row, row);
        return;
      }
      for (size_t i = 0; i < m; ++i) {
        for (size_t c = 0; c < channels; ++c) {
          const float* src = px + (b * channels + c) * steps + (t0 + i) * stride;
          for (size_t j = 0; j < k; ++j) pc[(i0 + i) * row + c * k + j] = src[j * dilation];
        }
      }
    });
    TOVU_ASSIGN(const Tensor y, linear(columns, w, bias));
    const float* py = y.data<float>();
    each_run(r0, n, [&](size_t i0, size_t b, size_t t0, size_t m) {
      for (size_t i = 0; i < m; ++i) steps_out[i] = py + (i0 + i) * out_channels;
      copy_transposed(steps_out.data(), m, out_channels, po + b * out_channels * out_steps + t0,
                      out_steps);
    });
  }
  return out;
}

TensorResult<Tensor> prepared_conv_weight(const Tensor& weight) {
  TOVU_TRY(check_float_weight(weight, "conv1d"));
  if (!chain_form(kChainMinSteps, weight.numel())) return weight;
  return to_dtype(weight, DType::F32);
}

TensorResult<Tensor> transposed_conv_rows(const Tensor& weight) {
  TOVU_TRY(check_float_weight(weight, "conv_transpose1d"));
  TOVU_TRY(expect_rank(weight, 3, "conv_transpose1d"));
  TOVU_ASSIGN(const Tensor order, permute(weight, {1, 2, 0}));
  TOVU_ASSIGN(const Tensor dense, contiguous(order));
  return reshape(dense, {weight.dim(1) * weight.dim(2), weight.dim(0)});
}

TensorResult<Tensor> conv_transpose1d_linear(const Tensor& x, const Tensor& rows, size_t kernel,
                                             const Tensor* bias, size_t stride) {
  constexpr const char* op = "conv_transpose1d";
  TOVU_TRY(expect_dtype(x, DType::F32, op));
  if (x.rank() != 3 || rows.rank() != 2 || kernel == 0 || rows.dim(0) % kernel != 0 ||
      rows.dim(1) != x.dim(1)) {
    return tensor_error("{}: input {} does not fit weight rows {} of kernel {}", op,
                        format_shape(x.shape()), format_shape(rows.shape()), kernel);
  }
  const size_t batch = x.dim(0), steps = x.dim(2), out_channels = rows.dim(0) / kernel;
  TOVU_TRY(check_bias(bias, out_channels, op));
  TOVU_ASSIGN(Tensor out, transposed_output(x, out_channels, kernel, stride, op));
  // Each input step's response to every (output channel, tap) pair, added at
  // the output steps it reaches in increasing input step, and the bias last.
  const size_t pairs = rows.dim(0), channels = x.dim(1);
  const size_t out_steps = out.dim(2);
  float* po = out.mutable_data<float>();
  TOVU_ASSIGN(const Tensor b, bias ? contiguous(*bias) : TensorResult<Tensor>(Tensor()));
  const float* pb = bias ? b.data<float>() : nullptr;
  // Adds the responses of steps [t0, t1) to output channels [o0, o1) of item
  // n: the response of step t to pair (o, j) is at responses[(o - o0) *
  // kernel * pair_ld + j * pair_ld + (t - t0) * step_ld].
  auto add_responses = [&](size_t n, size_t o0, size_t o1, size_t t0, size_t t1,
                           const float* responses, size_t pair_ld, size_t step_ld) {
    for (size_t o = o0; o < o1; ++o) {
      float* channel = po + (n * out_channels + o) * out_steps;
      const float* src = responses + (o - o0) * kernel * pair_ld;
      for (size_t t = t0; t < t1; ++t) {
        float* dst = channel + t * stride;
        const float* step = src + (t - t0) * step_ld;
        for (size_t j = 0; j < kernel; ++j) dst[j] += step[j * pair_ld];
      }
    }
  };
  auto add_bias = [&](size_t n, size_t o0, size_t o1) {
    if (!pb) return;
    for (size_t o = o0; o < o1; ++o) {
      float* channel = po + (n * out_channels + o) * out_steps;
      for (size_t i = 0; i < out_steps; ++i) channel[i] += pb[o];
    }
  };
  if (chain_form(steps, pairs * channels)) {
    TOVU_ASSIGN(const Tensor wide, to_dtype(rows, DType::F32));
    TOVU_ASSIGN(const Tensor dense, contiguous(wide));
    TOVU_ASSIGN(const Tensor input, contiguous(x));
    std::vector<size_t> offsets(channels);
    for (size_t c = 0; c < channels; ++c) offsets[c] = c * steps;
    const kernels::ChainBlock chain = kernels::best_kernels().chain_block;
    // Output channels in pieces over the pool, each written by one thread; a
    // piece's responses to a block of steps stay in the first-level cache
    // until they are added, so no buffer of every response goes to memory.
    const size_t group = std::max<size_t>(kPieceRows / kernel, 1);
    for (size_t n = 0; n < batch; ++n) {
      const float* pin = input.data<float>() + n * channels * steps;
      detail::for_each_piece(
          out_channels, group, 1, 1, static_cast<double>(pairs) * steps * channels,
          [&](size_t o0, size_t o1, size_t, size_t) {
            std::vector<float> responses((o1 - o0) * kernel * kResponseSteps);
            for (size_t t0 = 0; t0 < steps; t0 += kResponseSteps) {
              const size_t count = std::min(kResponseSteps, steps - t0);
              chain({dense.data<float>() + o0 * kernel * channels, pin + t0, offsets.data(),
                     channels, responses.data(), count},
                    0, (o1 - o0) * kernel, 0, count);
              add_responses(n, o0, o1, t0, t0 + count, responses.data(), count, 1);
            }
            add_bias(n, o0, o1);
          });
    }
    return out;
  }
  TOVU_ASSIGN(const Tensor steps_first, transpose(x, 1, 2));
  TOVU_ASSIGN(const Tensor responses, linear(steps_first, rows));
  for (size_t n = 0; n < batch; ++n) {
    add_responses(n, 0, out_channels, 0, steps, responses.data<float>() + n * steps * pairs, 1,
                  pairs);
    add_bias(n, 0, out_channels);
  }
  return out;
}

TensorResult<Tensor> conv_transpose1d_depthwise(const Tensor& x, const Tensor& weight,
                                                const Tensor* bias, size_t stride) {
  constexpr const char* op = "conv_transpose1d";
  TOVU_TRY(expect_dtype(x, DType::F32, op));
  TOVU_TRY(check_float_weight(weight, op));
  if (x.rank() != 3 || weight.rank() != 3 || weight.dim(0) != x.dim(1) || weight.dim(1) != 1) {
    return tensor_error("{}: input {} does not fit depthwise weight {}", op,
                        format_shape(x.shape()), format_shape(weight.shape()));
  }
  const size_t batch = x.dim(0), channels = x.dim(1), steps = x.dim(2), k = weight.dim(2);
  TOVU_TRY(check_bias(bias, channels, op));
  TOVU_ASSIGN(Tensor out, transposed_output(x, channels, k, stride, op));
  TOVU_ASSIGN(const Tensor input, contiguous(x));
  TOVU_ASSIGN(const Tensor wide, to_dtype(weight, DType::F32));
  TOVU_ASSIGN(const Tensor w, contiguous(wide));
  const float* px = input.data<float>();
  const float* pw = w.data<float>();
  float* po = out.mutable_data<float>();
  const size_t out_steps = out.dim(2);
  for (size_t r = 0; r < batch * channels; ++r) {
    const float* taps = pw + (r % channels) * k;
    for (size_t t = 0; t < steps; ++t) {
      float* dst = po + r * out_steps + t * stride;
      const float v = px[r * steps + t];
      for (size_t j = 0; j < k; ++j) dst[j] += v * taps[j];
    }
  }
  return with_bias(out, bias);
}

}  // namespace tovu::tensor
