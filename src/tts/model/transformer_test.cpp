#include "tts/model/transformer.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tts/model/test_weights.h"

namespace tovu::tts::model {
namespace {

using tensor::Tensor;
using tensor::test::must;

WeightScope scope_over(tensor::TensorMap tensors, const std::string& prefix) {
  return push_weight_prefix(root_weight_scope(std::move(tensors)), prefix);
}

TEST(BuildTransformer, ZeroLayersStillGetTheRotaryTableAndName) {
  const StreamingTransformer t = must(
      build_streaming_transformer(1024, 16, 0, false, 4096, std::nullopt, 10000.0f,
                                  "flow_lm.transformer", scope_over({}, "flow_lm.transformer")));
  EXPECT_TRUE(t.layers.empty());
  EXPECT_EQ(t.name, "flow_lm.transformer");
  const std::vector<float> f = must(tensor::to_vec1<float>(t.rotary_freqs));
  ASSERT_EQ(f.size(), 32u);
  EXPECT_EQ(f[0], 1.0f);
  const double ratio = std::pow(10000.0, -2.0 / 64.0);
  for (size_t i = 1; i < f.size(); ++i) EXPECT_NEAR(f[i] / f[i - 1], ratio, 1e-6);
}

TEST(BuildTransformer, LayersFindTheirWeightsAndNames) {
  tensor::TensorMap tensors;
  test::add_transformer_weights(tensors, "mimi.decoder_transformer.transformer", {16, 24, 2, true},
                                1);
  const StreamingTransformer t = must(build_streaming_transformer(
      16, 4, 2, true, 24, 8, 10000.0f, "mimi.decoder_transformer.transformer",
      scope_over(tensors, "mimi.decoder_transformer.transformer")));
  ASSERT_EQ(t.layers.size(), 2u);
  const StreamingTransformerLayer& l1 = t.layers[1];
  EXPECT_EQ(l1.self_attn.name, "mimi.decoder_transformer.transformer.layers.1.self_attn");
  EXPECT_EQ(l1.self_attn.context, 8u);
  EXPECT_EQ(l1.self_attn.head_dim(), 4u);
  EXPECT_TRUE(l1.self_attn.rotary_freqs.same_storage(t.rotary_freqs));
  EXPECT_TRUE(l1.self_attn.in_proj.weight.same_storage(
      tensors.at("mimi.decoder_transformer.transformer.layers.1.self_attn.in_proj.weight")));
  EXPECT_TRUE(l1.linear2.weight.same_storage(
      tensors.at("mimi.decoder_transformer.transformer.layers.1.linear2.weight")));
  EXPECT_EQ(l1.norm2.eps, 1e-5);
  ASSERT_TRUE(l1.layer_scale_2.has_value());
  EXPECT_TRUE(l1.layer_scale_2->scale.same_storage(
      tensors.at("mimi.decoder_transformer.transformer.layers.1.layer_scale_2.scale")));

  // Copies share every tensor and own their texts.
  const std::vector<StreamingTransformerLayer> copy = clone_transformer_layers(t.layers);
  ASSERT_EQ(copy.size(), 2u);
  EXPECT_TRUE(copy[1].linear1.weight.same_storage(l1.linear1.weight));
  EXPECT_TRUE(copy[1].norm1.bias.same_storage(l1.norm1.bias));
  EXPECT_TRUE(copy[1].layer_scale_1->scale.same_storage(l1.layer_scale_1->scale));
  EXPECT_EQ(copy[1].self_attn.name, l1.self_attn.name);
  EXPECT_NE(copy[1].self_attn.name.data(), l1.self_attn.name.data());
}

TEST(BuildTransformer, LayerScalesAreLookedUpOnlyWhenWanted) {
  tensor::TensorMap tensors;
  test::add_transformer_weights(tensors, "t", {16, 24, 1, false}, 2);
  const WeightScope scope = scope_over(tensors, "t");
  const StreamingTransformer plain =
      must(build_streaming_transformer(16, 2, 1, false, 24, std::nullopt, 10000.0f, "t", scope));
  EXPECT_FALSE(plain.layers[0].layer_scale_1.has_value());
  EXPECT_FALSE(plain.layers[0].layer_scale_2.has_value());
  auto scaled = build_streaming_transformer(16, 2, 1, true, 24, std::nullopt, 10000.0f, "t", scope);
  ASSERT_FALSE(scaled.ok());
  EXPECT_EQ(scaled.error().message(), "cannot find tensor t.layers.0.layer_scale_1.scale");

  tensors.erase("t.layers.0.linear2.weight");
  tensors.emplace("t.layers.0.linear2.weight", test::random_weight({24, 16}, 3, 0.1f));
  auto transposed = build_streaming_transformer(16, 2, 1, false, 24, std::nullopt, 10000.0f, "t",
                                                scope_over(tensors, "t"));
  ASSERT_FALSE(transposed.ok());
  EXPECT_EQ(transposed.error().message(),
            "shape mismatch for t.layers.0.linear2.weight, expected: [16, 24], got: [24, 16]");
}

TEST(BuildTransformer, RefusesHeadsAndContextsItCannotRun) {
  const WeightScope scope = scope_over({}, "t");
  for (size_t heads : {0, 3, 16}) {  // none, not dividing 16, odd head width 1
    auto r = build_streaming_transformer(16, heads, 0, false, 24, std::nullopt, 1e4f, "t", scope);
    EXPECT_FALSE(r.ok()) << heads;
  }
  auto r = build_streaming_transformer(16, 2, 0, false, 24, 0, 1e4f, "t", scope);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "t: the attention context must be at least 1");
}

}  // namespace
}  // namespace tovu::tts::model
