/*
 * Edits the nested maps that hold streaming state and converts attention counters to and from
 * scalar tensors inside them. Inserts hand back what they displaced, so an empty result means the
 * key was new. Counters are written in fixed types but read leniently, falling back to 0.
 */
#include "tts/model/model_state.h"

#include <utility>

namespace tovu::tts::model {
namespace {

uint64_t read_counter(const ModuleState& state, std::string_view name) {
  auto it = state.find(name);
  if (it == state.end()) return 0;
  // A value that is not an i64 scalar gives no result here, and the u32 attempt follows.
  if (auto v = tensor::scalar_value<int64_t>(it->second)) return *v < 0 ? 0 : *v;
  if (auto v = tensor::scalar_value<uint32_t>(it->second)) return *v;
  return 0;
}

}  // namespace

std::optional<tensor::Tensor> insert_state_tensor(ModuleState& state, std::string name,
                                                  tensor::Tensor t) {
  auto [it, inserted] = state.try_emplace(std::move(name), std::move(t));
  if (inserted) return std::nullopt;
  // try_emplace leaves its arguments unmoved when the key already exists, so t is still whole and
  // can be swapped in here.
  return std::exchange(it->second, std::move(t));
}

std::optional<tensor::Tensor> take_state_tensor(ModuleState& state, std::string_view name) {
  auto it = state.find(name);
  if (it == state.end()) return std::nullopt;
  tensor::Tensor t = std::move(it->second);
  state.erase(it);
  return t;
}

std::optional<ModuleState> insert_module_state(ModelState& state, std::string path,
                                               ModuleState module) {
  auto [it, inserted] = state.try_emplace(std::move(path), std::move(module));
  if (inserted) return std::nullopt;
  return std::exchange(it->second, std::move(module));
}

AttentionCounters read_attention_counters(const ModuleState& state) {
  return {read_counter(state, "pos"), read_counter(state, "l"), read_counter(state, "head")};
}

tensor::TensorStatus write_attention_counters(ModuleState& state,
                                              const AttentionCounters& counters) {
  // All three scalars are built before the first is stored, so a failure here leaves the old
  // counters as they were.
  TOVU_ASSIGN(tensor::Tensor pos, tensor::scalar(static_cast<uint32_t>(counters.pos)));
  TOVU_ASSIGN(tensor::Tensor l, tensor::scalar(static_cast<int64_t>(counters.l)));
  TOVU_ASSIGN(tensor::Tensor head, tensor::scalar(static_cast<int64_t>(counters.head)));
  insert_state_tensor(state, "pos", std::move(pos));
  insert_state_tensor(state, "l", std::move(l));
  insert_state_tensor(state, "head", std::move(head));
  return {};
}

}  // namespace tovu::tts::model
