#pragma once

#include <cstddef>

#include "tensor/tensor.h"

// Convolutions run as linear layers over gathered input steps. Their weights
// may stay in stored 16-bit form (widened exactly inside the linear kernels),
// and a single output step becomes one matrix-vector product that reads each
// weight once: the shape of a streaming codec step.
namespace tovu::tensor {

// 1-D convolution with one group and no padding: x f32 [B, C_in, T] and
// weight [C_out, C_in, K] (f32, f16 or bf16) give [B, C_out, (T - span) /
// stride + 1], span = (K - 1) * dilation + 1 at most T. bias, when given, is
// f32 [C_out].
TensorResult<Tensor> conv1d_linear(const Tensor& x, const Tensor& weight, const Tensor* bias,
                                   size_t stride, size_t dilation);

// The weight of a convolution, or the rows of a transposed one, as it runs
// fastest: widened to f32 once, when the layer is built, where it is small
// enough for the chain form of the kernels (which takes f32), else as stored.
// Either gives the same output.
TensorResult<Tensor> prepared_conv_weight(const Tensor& weight);

// The weight of a one-group transposed convolution, [C_in, C_out, K], laid
// out as the linear weight [C_out * K, C_in] that conv_transpose1d_linear
// takes; same element type. Done once, when the layer is built.
TensorResult<Tensor> transposed_conv_rows(const Tensor& weight);

// 1-D transposed convolution with one group, no padding and dilation 1: x f32
// [B, C_in, T] (T at least 1) and rows = transposed_conv_rows(weight) with
// kernel K give [B, C_out, (T - 1) * stride + K]. bias, when given, is f32
// [C_out].
TensorResult<Tensor> conv_transpose1d_linear(const Tensor& x, const Tensor& rows, size_t kernel,
                                             const Tensor* bias, size_t stride);

// The depthwise case (one input and one output channel per group): x f32
// [B, C, T] (T at least 1) and weight [C, 1, K] (f32, f16 or bf16) give
// [B, C, (T - 1) * stride + K].
TensorResult<Tensor> conv_transpose1d_depthwise(const Tensor& x, const Tensor& weight,
                                                const Tensor* bias, size_t stride);

}  // namespace tovu::tensor
