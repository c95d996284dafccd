#pragma once

#include <cstddef>

#include "tensor/tensor.h"

namespace tovu::tensor {

// 1-D convolution without padding, f32: x [B, C_in, T] and weight
// [C_out, C_in / groups, K] give [B, C_out, (T - span) / stride + 1], where
// span = (K - 1) * dilation + 1 must not exceed T. Channel block g of the
// output sees only channel block g of the input. bias, when given, is [C_out].
TensorResult<Tensor> conv1d(const Tensor& x, const Tensor& weight, const Tensor* bias,
                            size_t stride, size_t dilation, size_t groups);

// 1-D transposed convolution without padding, f32: x [B, C_in, T] (T at least
// 1) and weight [C_in, C_out / groups, K] give [B, C_out, (T - 1) * stride +
// (K - 1) * dilation + 1]: input step t adds its kernel response from output
// step t * stride on. bias, when given, is [C_out].
TensorResult<Tensor> conv_transpose1d(const Tensor& x, const Tensor& weight, const Tensor* bias,
                                      size_t stride, size_t dilation, size_t groups);

}  // namespace tovu::tensor
