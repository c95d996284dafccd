#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tensor/tensor.h"
#include "tts/model/linear.h"
#include "tts/model/model_state.h"

namespace tovu::tts::model {

// The streaming multi-head self-attention of one transformer layer. Without a
// context its key/value cache grows without limit (append mode); with one it
// is a circular buffer of that many slots.
struct StreamingAttention {
  // The module path keying its state, "{transformer}.layers.{i}.self_attn".
  std::string name;
  std::optional<size_t> context;
  size_t embed_dim = 0;
  size_t num_heads = 0;
  // Shared by every layer of a transformer: head_dim / 2 f32 values.
  tensor::Tensor rotary_freqs;
  // E → 3E: output channels laid out [q | k | v][head][head_dim].
  Linear in_proj;
  Linear out_proj;

  size_t head_dim() const { return embed_dim / num_heads; }
};

// One streaming call over x [B, T, E], whose first step has absolute position
// `start`: rotates q and k for their positions, attends over the cached steps
// and the new ones (causally; within the context in circular mode), stores the
// new keys and values in the layer's module state (created on first use) and
// advances its counters. `default_length` stands in for a missing "l". A
// failure after the caches were taken out leaves the module state without them.
tensor::TensorResult<tensor::Tensor> streaming_attention_forward(const StreamingAttention& attn,
                                                                 const tensor::Tensor& x,
                                                                 ModelState& state, uint64_t start,
                                                                 uint64_t default_length);

// The state change of streaming_attention_forward alone, for a call whose
// output nobody reads: projects only the keys and values and attends to
// nothing. The caches and counters come out as that call leaves them.
tensor::TensorStatus store_keys_values(const StreamingAttention& attn, const tensor::Tensor& x,
                                       ModelState& state, uint64_t start, uint64_t default_length);

// The attention between the two projections: `projected` [B, T, 3E] is
// in_proj's output for x, the result [B, T, E] goes to out_proj; the state
// changes as in streaming_attention_forward.
tensor::TensorResult<tensor::Tensor> attend_projected(const StreamingAttention& attn,
                                                      const tensor::Tensor& projected,
                                                      ModelState& state, uint64_t start,
                                                      uint64_t default_length);

// The `count` slots of a circular cache [B, H, S, D] from slot `start` on
// (modulo S, at most S of them), oldest first, as zero, one or two views.
tensor::TensorResult<std::vector<tensor::Tensor>> read_circular_window(const tensor::Tensor& cache,
                                                                       size_t start, size_t count);

}  // namespace tovu::tts::model
