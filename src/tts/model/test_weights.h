#pragma once

// Random weights for the network tests, named as a model file names them
// (written out here, not taken from the builders, so that a naming fault shows).

#include <fmt/format.h>

#include <cmath>
#include <string>

#include "tensor/elementwise.h"
#include "tensor/safetensors.h"
#include "tensor/test_reference.h"

namespace tovu::tts::model::test {

// Uniform in [-scale, scale] around `center`.
inline tensor::Tensor random_weight(const tensor::Shape& shape, uint32_t seed, float scale,
                                    float center = 0.0f) {
  return tensor::test::must(
      tensor::affine(tensor::test::random_tensor(shape, seed), scale, center));
}

struct TransformerSizes {
  size_t width = 16;
  size_t feed_forward = 24;
  size_t layers = 2;
  bool layer_scale = false;
};

// The weights of `sizes.layers` transformer layers under "{prefix}.layers.{i}".
inline void add_transformer_weights(tensor::TensorMap& tensors, const std::string& prefix,
                                    const TransformerSizes& sizes, uint32_t seed) {
  const size_t e = sizes.width, f = sizes.feed_forward;
  const float in_scale = 1.0f / std::sqrt(static_cast<float>(e));
  const float ff_scale = 1.0f / std::sqrt(static_cast<float>(f));
  for (size_t i = 0; i < sizes.layers; ++i) {
    const std::string layer = fmt::format("{}.layers.{}.", prefix, i);
    auto add = [&](const std::string& name, tensor::Tensor t) {
      tensors.insert_or_assign(layer + name, std::move(t));
    };
    add("self_attn.in_proj.weight", random_weight({3 * e, e}, ++seed, in_scale));
    add("self_attn.out_proj.weight", random_weight({e, e}, ++seed, in_scale));
    add("norm1.weight", random_weight({e}, ++seed, 0.2f, 1.0f));
    add("norm1.bias", random_weight({e}, ++seed, 0.1f));
    add("norm2.weight", random_weight({e}, ++seed, 0.2f, 1.0f));
    add("norm2.bias", random_weight({e}, ++seed, 0.1f));
    add("linear1.weight", random_weight({f, e}, ++seed, in_scale));
    add("linear2.weight", random_weight({e, f}, ++seed, ff_scale));
    if (sizes.layer_scale) {
      add("layer_scale_1.scale", random_weight({e}, ++seed, 0.3f, 0.5f));
      add("layer_scale_2.scale", random_weight({e}, ++seed, 0.3f, 0.5f));
    }
  }
}

}  // namespace tovu::tts::model::test
