#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "tensor/tensor.h"

namespace tovu::tts::model {

// The rotary frequencies of a head width d: d/2 f32 values, value i =
// max_period^(-2i/d), computed as exp(i · c) with c = ln(max_period) · -2 / d
// in f32.
tensor::TensorResult<tensor::Tensor> rotary_frequencies(size_t head_dim, float max_period);

// Rotates q [B, T, H, D] and k [B, T, Hk, D] for the positions offset ..
// offset + T - 1: pair i of a head vector, (x[2i], x[2i+1]) = (a, b), becomes
// (a·cos − b·sin, a·sin + b·cos) at the angle position × freqs[i], in f32.
// Returns new tensors of the same shapes.
tensor::TensorResult<std::pair<tensor::Tensor, tensor::Tensor>> apply_rotary(
    const tensor::Tensor& freqs, const tensor::Tensor& q, const tensor::Tensor& k, uint64_t offset);

}  // namespace tovu::tts::model
