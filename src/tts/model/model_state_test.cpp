/*
 * Checks the counter conversions and the ownership rules of the state maps. The counter tests feed
 * scalars of fitting and unfitting types and read them back; the last test follows one buffer
 * entry through insert, replace, copy and take. Storage identity, not element values, shows which
 * tensor sits where.
 */
#include "tts/model/model_state.h"

#include <gtest/gtest.h>

namespace tovu::tts::model {
namespace {

using tensor::Tensor;

template <typename T>
Tensor scalar(T v) {
  return tensor::scalar(v).value();
}

TEST(ModelState, CountersReadAsTheirValueOrZero) {
  ModuleState s;
  EXPECT_EQ(read_attention_counters(s).pos, 0u);
  // 4000000000 exceeds the largest signed 32-bit value, 2147483647, so it comes back right only if
  // read as unsigned.
  s.emplace("pos", scalar<uint32_t>(4000000000u));
  s.emplace("l", scalar<int64_t>(-5));
  s.emplace("head", tensor::arange(3, 4, tensor::DType::I64).value());  // one axis
  AttentionCounters c = read_attention_counters(s);
  EXPECT_EQ(c.pos, 4000000000u);
  EXPECT_EQ(c.l, 0u);
  EXPECT_EQ(c.head, 0u);
  // Assignment through the index operator overwrites; emplace would keep the entry already there.
  s["l"] = scalar<int64_t>(12);
  s["head"] = scalar<float>(3.0f);
  c = read_attention_counters(s);
  EXPECT_EQ(c.l, 12u);
  EXPECT_EQ(c.head, 0u);
}

TEST(ModelState, WritingCountersStoresTheirTypes) {
  ModuleState s;
  // Starts as i64 so that the u32 read below proves the write replaced the whole tensor, type
  // included.
  s.emplace("pos", scalar<int64_t>(1));
  // 2^32 + 7 keeps only its low 32 bits when stored, which leaves 7.
  ASSERT_TRUE(write_attention_counters(s, {(uint64_t{1} << 32) + 7, 9, 2}).ok());
  EXPECT_EQ(tensor::scalar_value<uint32_t>(s.at("pos")).value(), 7u);
  EXPECT_EQ(tensor::scalar_value<int64_t>(s.at("l")).value(), 9);
  EXPECT_EQ(tensor::scalar_value<int64_t>(s.at("head")).value(), 2);
  const AttentionCounters c = read_attention_counters(s);
  EXPECT_EQ(c.pos, 7u);
  EXPECT_EQ(c.l, 9u);
  EXPECT_EQ(c.head, 2u);
}

TEST(ModelState, InsertTakeAndCopyShareTensors) {
  const Tensor a = scalar<float>(1.0f), b = scalar<float>(2.0f);
  ModuleState module;
  EXPECT_FALSE(insert_state_tensor(module, "k_buf", a).has_value());
  std::optional<Tensor> old = insert_state_tensor(module, "k_buf", b);
  ASSERT_TRUE(old.has_value());
  EXPECT_TRUE(old->same_storage(a));
  EXPECT_TRUE(module.at("k_buf").same_storage(b));

  ModelState state;
  EXPECT_FALSE(insert_module_state(state, "flow_lm.transformer.layers.0.self_attn", module));
  ModelState copy = state;
  ModuleState& copied = copy.at("flow_lm.transformer.layers.0.self_attn");
  EXPECT_TRUE(copied.at("k_buf").same_storage(b));
  // One replaced and one new entry in the copy; the source must show neither, since only tensors
  // are shared, not the maps.
  insert_state_tensor(copied, "k_buf", a);
  insert_state_tensor(copied, "v_buf", a);
  const ModuleState& source = state.at("flow_lm.transformer.layers.0.self_attn");
  EXPECT_TRUE(source.at("k_buf").same_storage(b));
  EXPECT_FALSE(source.contains("v_buf"));

  std::optional<Tensor> taken = take_state_tensor(copied, "k_buf");
  ASSERT_TRUE(taken.has_value());
  EXPECT_TRUE(taken->same_storage(a));
  EXPECT_FALSE(copied.contains("k_buf"));
  EXPECT_FALSE(take_state_tensor(copied, "k_buf").has_value());

  // Replacing with an empty module leaves the path present but its map empty, and the old map
  // comes back whole.
  std::optional<ModuleState> replaced =
      insert_module_state(state, "flow_lm.transformer.layers.0.self_attn", ModuleState{});
  ASSERT_TRUE(replaced.has_value());
  EXPECT_TRUE(replaced->contains("k_buf"));
  EXPECT_TRUE(state.at("flow_lm.transformer.layers.0.self_attn").empty());
}

}  // namespace
}  // namespace tovu::tts::model
