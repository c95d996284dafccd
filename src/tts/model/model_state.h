#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "tensor/tensor.h"

namespace tovu::tts::model {

// Hashes std::string keys and lets maps be searched with a string_view.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// The streaming state of one module (an attention layer, a streaming
// convolution): tensors by state name.
using ModuleState = std::unordered_map<std::string, tensor::Tensor, StringHash, std::equal_to<>>;

// Everything the network remembers between streaming calls, by module path.
// A voice is one ModelState. Copying one makes new maps whose tensors are the
// same tensors as the source's: no element is copied.
using ModelState = std::unordered_map<std::string, ModuleState, StringHash, std::equal_to<>>;

// The counters of an attention module: absolute position of the next step,
// number of valid cache slots, and the slot of the oldest entry.
struct AttentionCounters {
  uint64_t pos = 0;
  uint64_t l = 0;
  uint64_t head = 0;
};

// Inserts or replaces a tensor; returns the one it replaced. A replaced entry
// keeps its stored key.
std::optional<tensor::Tensor> insert_state_tensor(ModuleState& state, std::string name,
                                                  tensor::Tensor t);

// Removes an entry and hands over its tensor.
std::optional<tensor::Tensor> take_state_tensor(ModuleState& state, std::string_view name);

// Inserts or replaces a whole module state; returns the one it replaced.
std::optional<ModuleState> insert_module_state(ModelState& state, std::string path,
                                               ModuleState module);

// Reads "pos", "l" and "head". Each is an i64 scalar without axes (a negative
// value reads as 0) or else a u32 scalar without axes; anything else, or a
// missing entry, reads as 0.
AttentionCounters read_attention_counters(const ModuleState& state);

// Stores "pos" as a u32 scalar (its low 32 bits), then "l" and "head" as i64
// scalars, replacing the old entries.
tensor::TensorStatus write_attention_counters(ModuleState& state,
                                              const AttentionCounters& counters);

}  // namespace tovu::tts::model
