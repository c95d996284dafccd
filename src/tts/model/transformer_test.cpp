/*
 * Checks the streaming transformer on small seeded weights: how it finds its tensors and names,
 * which arguments it refuses, and that its state carries a stream correctly from call to call.
 * Most of the forward tests run the same input along two paths and compare outputs with
 * relative_gap, using a tolerance where the slicing differs and exact equality where the
 * arithmetic should be identical. The last test covers the wrapper that puts channels-first input
 * and output around the transformer.
 */
#include "tts/model/transformer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <map>
#include <vector>

#include "tensor/views.h"
#include "tts/model/mimi_transformer.h"
#include "tts/model/test_weights.h"

namespace tovu::tts::model {
namespace {

using tensor::Tensor;
using tensor::test::must;

// The map's keys are full names, so the prefix has to match the one they were added under. Lookup
// errors then report the full name as well.
WeightScope scope_over(tensor::TensorMap tensors, const std::string& prefix) {
  return push_weight_prefix(root_weight_scope(std::move(tensors)), prefix);
}

// An empty scope is enough here, as no layer asks for a weight.
TEST(BuildTransformer, ZeroLayersStillGetTheRotaryTableAndName) {
  const StreamingTransformer t = must(
      build_streaming_transformer(1024, 16, 0, false, 4096, std::nullopt, 10000.0f,
                                  "flow_lm.transformer", scope_over({}, "flow_lm.transformer")));
  EXPECT_TRUE(t.layers.empty());
  EXPECT_EQ(t.name, "flow_lm.transformer");
  const std::vector<float> f = must(tensor::to_vec1<float>(t.rotary_freqs));
  // 1024 over 16 heads gives a head width of 64, hence 32 rotation pairs with one frequency each.
  ASSERT_EQ(f.size(), 32u);
  EXPECT_EQ(f[0], 1.0f);
  // Neighbouring frequencies fall by a constant factor, here 10000^(-1/32), about 0.75.
  const double ratio = std::pow(10000.0, -2.0 / 64.0);
  for (size_t i = 1; i < f.size(); ++i) EXPECT_NEAR(f[i] / f[i - 1], ratio, 1e-6);
}

// Layer 1 is inspected rather than layer 0, so a build that used index 0 throughout would fail.
// Shared storage shows that a layer holds the very tensor from the map, not merely an equal one.
TEST(BuildTransformer, LayersFindTheirWeightsAndNames) {
  tensor::TensorMap tensors;
  // The sizes are width 16, feed-forward width 24, 2 layers and layer scales present. The builder
  // below takes the same values in another order, with the head count second.
  test::add_transformer_weights(tensors, "mimi.decoder_transformer.transformer", {16, 24, 2, true},
                                1);
  const StreamingTransformer t = must(build_streaming_transformer(
      16, 4, 2, true, 24, 8, 10000.0f, "mimi.decoder_transformer.transformer",
      scope_over(tensors, "mimi.decoder_transformer.transformer")));
  ASSERT_EQ(t.layers.size(), 2u);
  const StreamingTransformerLayer& l1 = t.layers[1];
  EXPECT_EQ(l1.self_attn.name, "mimi.decoder_transformer.transformer.layers.1.self_attn");
  EXPECT_EQ(l1.self_attn.context, 8u);
  // Width 16 over 4 heads.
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

// The weights hold no layer scales. The same scope therefore builds with the flag off and fails
// with it on, at the first scale looked up.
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

  // linear2 maps 24 to 16, so its weight is [16, 24]. The replacement has the same number of
  // elements, so only a comparison of shapes can tell them apart. The old entry is erased first
  // because emplace leaves an existing one in place.
  tensors.erase("t.layers.0.linear2.weight");
  tensors.emplace("t.layers.0.linear2.weight", test::random_weight({24, 16}, 3, 0.1f));
  // A new scope is needed: scope_over took the map by value, so the earlier scope does not see the
  // replacement.
  auto transposed = build_streaming_transformer(16, 2, 1, false, 24, std::nullopt, 10000.0f, "t",
                                                scope_over(tensors, "t"));
  ASSERT_FALSE(transposed.ok());
  EXPECT_EQ(transposed.error().message(),
            "shape mismatch for t.layers.0.linear2.weight, expected: [16, 24], got: [24, 16]");
}

TEST(BuildTransformer, RefusesHeadsAndContextsItCannotRun) {
  // With no weights and zero layers no lookup can fail, which leaves the argument checks as the
  // source of the errors.
  const WeightScope scope = scope_over({}, "t");
  for (size_t heads : {0, 3, 16}) {  // none, not dividing 16, odd head width 1
    auto r = build_streaming_transformer(16, heads, 0, false, 24, std::nullopt, 1e4f, "t", scope);
    EXPECT_FALSE(r.ok()) << heads;
  }
  // The 0 after the feed-forward width becomes a context holding 0, not an absent one.
  auto r = build_streaming_transformer(16, 2, 0, false, 24, 0, 1e4f, "t", scope);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "t: the attention context must be at least 1");
}

// The largest difference between a and b, over the largest magnitude in b.
double relative_gap(const Tensor& a, const Tensor& b) {
  const std::vector<float> va = must(tensor::to_flat_vec<float>(a));
  const std::vector<float> vb = must(tensor::to_flat_vec<float>(b));
  // A mismatch is recorded as a failure, and the loop then stays within the shorter of the two.
  EXPECT_EQ(va.size(), vb.size());
  double gap = 0, scale = 0;
  for (size_t i = 0; i < va.size() && i < vb.size(); ++i) {
    // Widened to double before subtracting, so that the difference itself is not rounded to float.
    gap = std::max(gap, std::abs(double{va[i]} - vb[i]));
    scale = std::max(scale, std::abs(double{vb[i]}));
  }
  // The reference b needs at least one non-zero value, or this divides by 0.
  return gap / scale;
}

// Feeds x to the transformer in slices of the given lengths, taken in turn
// (the last one cut short), and joins the outputs.
Tensor run_in_slices(const StreamingTransformer& t, const Tensor& x,
                     const std::vector<size_t>& lengths) {
  // Each run starts from an empty state, so runs with different slice lengths can be compared.
  ModelState state;
  std::vector<Tensor> outputs;
  for (size_t done = 0, i = 0; done < x.dim(1); ++i) {
    // The lengths repeat in turn, and the minimum trims the last slice: lengths {4} over 10
    // positions give 4, 4 and 2.
    const size_t n = std::min(lengths[i % lengths.size()], x.dim(1) - done);
    const Tensor slice = must(tensor::narrow(x, 1, done, n));
    outputs.push_back(must(streaming_transformer_forward(t, slice, state)));
    done += n;
  }
  // The last layer's counter has to reach the full length, even when its cache holds fewer
  // positions than that.
  const AttentionCounters last = read_attention_counters(state.at(t.layers.back().self_attn.name));
  EXPECT_EQ(last.pos, x.dim(1));
  return must(tensor::cat(outputs, 1));
}

// Always 4 heads, so the width must be a multiple of 8 to give heads of an even width. The name
// "t" serves both as weight prefix and as state path, which the tests below rely on.
StreamingTransformer make_transformer(const test::TransformerSizes& sizes,
                                      std::optional<size_t> context, uint32_t seed) {
  tensor::TensorMap tensors;
  test::add_transformer_weights(tensors, "t", sizes, seed);
  return must(build_streaming_transformer(sizes.width, 4, sizes.layers, sizes.layer_scale,
                                          sizes.feed_forward, context, 10000.0f, "t",
                                          scope_over(std::move(tensors), "t")));
}

// The output at a position must not depend on how the stream was cut into calls. The 70 positions
// are enough to outgrow 64 slots in the append case and to wrap a cache of 8 several times in the
// other.
TEST(TransformerForward, StepByStepEqualsAllAtOnce) {
  const struct {
    const char* what;
    std::optional<size_t> context;
    bool layer_scale;
  } cases[] = {
      {"append caches, growing past 64 slots", std::nullopt, false},
      {"circular caches of 8, wrapping, sliding window", 8, true},
  };
  const Tensor x = tensor::test::random_tensor({1, 70, 16}, 5);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const StreamingTransformer t = make_transformer({16, 24, 2, c.layer_scale}, c.context, 6);
    const Tensor whole = run_in_slices(t, x, {70});
    // The mixed lengths add up to 33, so two rounds cover 66 positions and the slices of 1 and 3
    // finish the 70. With the circular cache, the slice of 9 is also longer than the context.
    for (const std::vector<size_t>& lengths :
         {std::vector<size_t>{1}, std::vector<size_t>{1, 3, 2, 7, 9, 4, 1, 6}}) {
      // A small gap is allowed, because different slice shapes may round differently.
      EXPECT_LE(relative_gap(run_in_slices(t, x, lengths), whole), 1e-5);
    }
  }
}

// Every module's tensors as bytes: a cache's valid slots only (the rest of
// a grown cache is never written), every counter whole.
std::map<std::string, std::vector<std::byte>> state_bytes(const ModelState& state) {
  std::map<std::string, std::vector<std::byte>> out;
  for (const auto& [path, module] : state) {
    const uint64_t valid = read_attention_counters(module).l;
    for (const auto& [name, tensor] : module) {
      Tensor t = tensor;
      if (name == "k_buf" || name == "v_buf") {
        // Dimension 2 holds the slots. The minimum keeps the range valid should the counter exceed
        // the cache's size.
        t = must(tensor::narrow(t, 2, 0, std::min<uint64_t>(valid, t.dim(2))));
      }
      // A narrowed view can skip over parts of its storage, so it is packed before its bytes are
      // read as one run.
      t = must(tensor::contiguous(t));
      const std::byte* b = t.bytes();
      // Raw bytes let caches and counters of different element types share one map, and make the
      // comparison exact.
      out[path + "/" + name] = {b, b + t.numel() * tensor::dtype_size(t.dtype())};
    }
  }
  return out;
}

// Both states receive identical calls up to the last one, which one state runs in full and the
// other only fills. Any difference afterwards comes from the fill.
TEST(TransformerForward, FillingTheCachesLeavesTheStateTheForwardLeaves) {
  const struct {
    const char* what;
    std::optional<size_t> context;
    std::vector<size_t> calls;  // positions per call; the last is filled, not run
  } cases[] = {
      {"append caches, the fill growing them past 64 slots", std::nullopt, {50, 20}},
      {"append caches, a fill into a new state", std::nullopt, {12}},
      {"circular caches of 8, the fill wrapping", 8, {6, 5}},
      {"circular caches of 8, a fill longer than the context", 8, {3, 11}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Three layers give the fill two complete layers before the shortened one. The scales are
    // switched on together with the context.
    const StreamingTransformer t =
        make_transformer({16, 24, 3, c.context.has_value()}, c.context, 21);
    ModelState run, filled;
    for (size_t i = 0; i < c.calls.size(); ++i) {
      // The seed moves with the call, so each call brings different values and a mix-up of
      // positions would show.
      const Tensor x = tensor::test::random_tensor({1, c.calls[i], 16}, 22 + i);
      must(streaming_transformer_forward(t, x, run));
      if (i + 1 < c.calls.size()) {
        must(streaming_transformer_forward(t, x, filled));
      } else {
        // In the single-call case this is the first call on an empty state, so the fill has to
        // create the entries itself.
        ASSERT_TRUE(fill_transformer_caches(t, x, filled).ok());
      }
    }
    EXPECT_EQ(state_bytes(filled), state_bytes(run));
    // The next step attends over the same caches to the same bits.
    const Tensor step = tensor::test::random_tensor({1, 1, 16}, 30);
    EXPECT_EQ(relative_gap(must(streaming_transformer_forward(t, step, filled)),
                           must(streaming_transformer_forward(t, step, run))),
              0.0);
  }
}

// Layer 1's stored position is falsified to show that a call ignores it. If the layer used its own
// counter, the step would be placed at position 5 instead of 37 and the output would change.
TEST(TransformerForward, EveryLayerStartsAtLayerZerosPosition) {
  const StreamingTransformer t = make_transformer({16, 24, 2, false}, std::nullopt, 7);
  ModelState state;
  must(streaming_transformer_forward(t, tensor::test::random_tensor({1, 37, 16}, 8), state));
  ModelState skewed = state;
  ModuleState& layer1 = skewed.at("t.layers.1.self_attn");
  insert_state_tensor(layer1, "pos", must(tensor::scalar<uint32_t>(5)));
  // The length is set to the 37 positions really fed, so the position is what differs.
  insert_state_tensor(layer1, "l", must(tensor::scalar<int64_t>(37)));
  const Tensor step = tensor::test::random_tensor({1, 1, 16}, 9);
  const Tensor expected = must(streaming_transformer_forward(t, step, state));
  EXPECT_EQ(relative_gap(must(streaming_transformer_forward(t, step, skewed)), expected), 0.0);
  // The counter is written from the shared start, 37 + 1, and not from the false 5, so the call
  // also brings the layer back in line.
  EXPECT_EQ(read_attention_counters(skewed.at("t.layers.1.self_attn")).pos, 38u);
}

// With every scale at zero both branches vanish, and each layer must return its input to the bit.
TEST(TransformerForward, LayerScalesWeighTheBranches) {
  tensor::TensorMap tensors;
  test::add_transformer_weights(tensors, "t", {16, 24, 2, true}, 10);
  for (auto& [name, tensor] : tensors) {
    if (name.ends_with(".scale")) tensor = must(tensor::zeros({16}));
  }
  const StreamingTransformer silenced = must(build_streaming_transformer(
      16, 4, 2, true, 24, 8, 10000.0f, "t", scope_over(std::move(tensors), "t")));
  const Tensor x = tensor::test::random_tensor({1, 5, 16}, 11);
  ModelState state;
  EXPECT_EQ(relative_gap(must(streaming_transformer_forward(silenced, x, state)), x), 0.0);
  // Without scales the branches are added as they are.
  ModelState plain_state;
  const StreamingTransformer plain = make_transformer({16, 24, 2, false}, 8, 10);
  // The counterpart: with unscaled branches the output has to move by more than 1 percent, so
  // returning the input unchanged would not pass.
  EXPECT_GT(relative_gap(must(streaming_transformer_forward(plain, x, plain_state)), x), 0.01);
}

// The wrapper is compared with the bare transformer, with the transposes and projections done by
// hand. Equality is exact, since both sides do the same arithmetic.
TEST(MimiTransformer, ProjectsInAndOutChannelsFirst) {
  tensor::TensorMap tensors;
  test::add_transformer_weights(tensors, "t", {16, 24, 1, true}, 12);
  MimiTransformer wrapper;
  wrapper.transformer = must(
      build_streaming_transformer(16, 4, 1, true, 24, 8, 10000.0f, "t", scope_over(tensors, "t")));
  const Tensor x = tensor::test::random_tensor({1, 6, 5}, 13);  // [B, C, T]
  const Tensor xt = must(tensor::transpose(x, 1, 2));
  // Weights are [out, in]: this one takes 6 channels to 16, the next takes 16 to 3. Neither has a
  // bias.
  const Linear proj_in{test::random_weight({16, 6}, 14, 0.4f), std::nullopt};
  const Linear proj_out{test::random_weight({3, 16}, 15, 0.25f), std::nullopt};

  // Without an input projection the transposed input goes in as it is.
  wrapper.output_projs = {std::nullopt};
  ModelState state, reference_state;
  // The next call reuses this state and is compared with a fresh one, so the refused input must
  // not have advanced it.
  EXPECT_FALSE(mimi_transformer_forward(wrapper, x, state).ok());  // 6 channels, width 16
  const Tensor wide = tensor::test::random_tensor({1, 16, 5}, 16);
  std::vector<Tensor> out = must(mimi_transformer_forward(wrapper, wide, state));
  ASSERT_EQ(out.size(), 1u);
  Tensor y = must(streaming_transformer_forward(
      wrapper.transformer, must(tensor::transpose(wide, 1, 2)), reference_state));
  EXPECT_EQ(relative_gap(out[0], must(tensor::transpose(y, 1, 2))), 0.0);

  // With one: two outputs in order, the first passed through, the second projected.
  wrapper.input_proj = proj_in;
  wrapper.output_projs = {std::nullopt, proj_out};
  // Both runs start again at position 0; clearing only one would leave the other 5 positions
  // ahead.
  state.clear();
  reference_state.clear();
  out = must(mimi_transformer_forward(wrapper, x, state));
  ASSERT_EQ(out.size(), 2u);
  y = must(streaming_transformer_forward(wrapper.transformer, must(linear_forward(proj_in, xt)),
                                         reference_state));
  EXPECT_EQ(out[0].shape(), (tensor::Shape{1, 16, 5}));
  EXPECT_EQ(out[1].shape(), (tensor::Shape{1, 3, 5}));
  EXPECT_EQ(relative_gap(out[0], must(tensor::transpose(y, 1, 2))), 0.0);
  EXPECT_EQ(relative_gap(out[1], must(tensor::transpose(must(linear_forward(proj_out, y)), 1, 2))),
            0.0);
}

}  // namespace
}  // namespace tovu::tts::model
