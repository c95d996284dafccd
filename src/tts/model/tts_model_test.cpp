/*
 * Tests the model builder by damaging a full set of weights one tensor at a time and comparing the
 * whole error text, then runs built models for a few frames. The build helper wraps a tensor list
 * in a root scope and calls the builder, and error_text turns either outcome into one string to
 * compare. The frames helper drives the flow step and the codec by hand, feeding each latent back
 * as the next input. The last test uses it to show that two loads of one written folder give equal
 * output.
 */
#include "tts/model/tts_model.h"

#include <gtest/gtest.h>

#include <vector>

#include "tensor/elementwise.h"
#include "tensor/linalg.h"
#include "tensor/test_reference.h"
#include "tensor/views.h"
#include "testing/temp_dir.h"
#include "tts/model/testing/test_model.h"

namespace tovu::tts::model {
namespace {

using tensor::Tensor;
using tensor::test::must;
using testing::NamedTensors;
using testing::TestModelSize;

Config tiny_config() { return testing::test_model_config(TestModelSize::Tiny); }

// build_tts_model over the given tensors, as the driver calls it.
Result<TTSModel> build(const Config& config, const NamedTensors& named) {
  // Copying the list into a map leaves the caller's vector whole, so one full set can serve many
  // builds; the map itself is then moved into the scope.
  tensor::TensorMap tensors(named.begin(), named.end());
  LookupTableConditioner conditioner;
  conditioner.dim = config.flow_lm.lookup_table.dim;
  return build_tts_model(config, std::move(conditioner), root_weight_scope(std::move(tensors)));
}

// A successful build gives "built", which equals none of the expected messages, so a comparison
// also fails when a build that should be refused goes through.
std::string error_text(const Result<TTSModel>& result) {
  return result.ok() ? "built" : result.error().chain_text();
}

// What the driver reads before calling the builder; the builder never looks
// these up.
bool read_by_driver(const std::string& name) { return name == "flow_lm.conditioner.embed.weight"; }

TEST(BuildTtsModel, EveryMissingWeightIsNamed) {
  const Config config = tiny_config();
  const NamedTensors all = testing::test_model_weights(config, 1, tensor::DType::F32);
  // The full set has to build first; otherwise a failure in the loop could have a cause other than
  // the tensor taken out.
  ASSERT_TRUE(build(config, all).ok()) << error_text(build(config, all));
  for (size_t i = 0; i < all.size(); ++i) {
    // Taking this one out would not make the builder fail, so there is no message to compare.
    if (read_by_driver(all[i].first)) continue;
    NamedTensors without = all;
    without.erase(without.begin() + i);
    // The whole chain text is compared, so a wrong name or any added context fails the test as
    // well.
    EXPECT_EQ(error_text(build(config, without)), "cannot find tensor " + all[i].first);
  }
  // With everything missing, the first lookup is named.
  EXPECT_EQ(error_text(build(config, {})),
            "cannot find tensor flow_lm.flow_net.time_embed.0.mlp.0.weight");
}

TEST(BuildTtsModel, EveryMisshapenWeightIsNamedWithBothShapes) {
  const Config config = tiny_config();
  const NamedTensors all = testing::test_model_weights(config, 1, tensor::DType::F32);
  for (size_t i = 0; i < all.size(); ++i) {
    const auto& [name, good] = all[i];
    if (read_by_driver(name)) continue;
    // A copy, because it is altered below while the good shape is still needed for the expected
    // message.
    tensor::Shape shape = good.shape();
    // A matrix stored transposed, anything else one longer on its last axis.
    if (shape.size() == 2 && shape[0] != shape[1]) {
      // The swap keeps the element count, so only a comparison of the shapes themselves can notice
      // it. A square matrix would come out unchanged, which is why it takes the other branch: {16,
      // 32} becomes {32, 16}, but {16, 16} becomes {16, 17}.
      std::swap(shape[0], shape[1]);
    } else {
      ++shape.back();
    }
    NamedTensors changed = all;
    // Zeros are enough, since the lookup compares shapes before it converts or hands out the
    // tensor.
    changed[i].second = must(tensor::zeros(shape));
    EXPECT_EQ(error_text(build(config, changed)),
              "shape mismatch for " + name + ", expected: " + tensor::format_shape(good.shape()) +
                  ", got: " + tensor::format_shape(shape));
  }
}

TEST(BuildTtsModel, SetsTheGenerationConstantsAndTheVoiceEmbeddingOnlyWhenConfigured) {
  Config config = tiny_config();
  // An extra tensor the configuration does not ask for is ignored.
  NamedTensors named = testing::test_model_weights(config, 1, tensor::DType::F32);
  named.emplace_back("flow_lm.bos_before_voice", must(tensor::zeros({1, 1, 16})));
  const auto built = build(config, named);
  ASSERT_TRUE(built.ok()) << error_text(built);
  // Refers into the result, so it is valid only as long as that result lives.
  const TTSModel& model = *built;
  EXPECT_EQ(model.temperature, 0.7f);
  EXPECT_EQ(model.eos_threshold, -4.0f);
  EXPECT_EQ(model.flow_steps, 1u);
  EXPECT_FALSE(model.encode_chunk.has_value());
  EXPECT_FALSE(model.voice_state.has_value());
  EXPECT_FALSE(model.bos_before_voice.has_value());
  EXPECT_FALSE(model.flow_lm.noise_clamp.has_value());
  EXPECT_EQ(model.sample_rate, 24000u);
  EXPECT_EQ(model.d_model, 16u);
  EXPECT_EQ(model.latent_dim, config.mimi.quantizer.dimension);
  EXPECT_EQ(model.flow_lm.flow_net.time_embed.size(), 2u);
  EXPECT_EQ(model.flow_lm.flow_net.num_time_conds, 2u);
  EXPECT_EQ(model.speaker_proj_weight.shape(),
            (tensor::Shape{16, config.mimi.quantizer.output_dimension}));

  // The flag is set here, but the weights below still come from a fresh tiny configuration without
  // it, so the set lacks the very tensor the builder now asks for.
  config.flow_lm.insert_bos_before_voice = true;
  EXPECT_EQ(
      error_text(build(config, testing::test_model_weights(tiny_config(), 1, tensor::DType::F32))),
      "cannot find tensor flow_lm.bos_before_voice");
  // Now the weights are generated from the changed configuration, and the tensor is among them.
  const auto with_bos = build(config, testing::test_model_weights(config, 1, tensor::DType::F32));
  ASSERT_TRUE(with_bos.ok()) << error_text(with_bos);
  ASSERT_TRUE(with_bos->bos_before_voice.has_value());
  EXPECT_EQ(with_bos->bos_before_voice->shape(), (tensor::Shape{1, 1, 16}));
}

TEST(BuildTtsModel, AFlowNetworkOfDepthZeroStillHasItsFinalLayer) {
  Config config = tiny_config();
  config.flow_lm.flow.depth = 0;
  const auto model = build(config, testing::test_model_weights(config, 1, tensor::DType::F32));
  ASSERT_TRUE(model.ok()) << error_text(model);
  // With no residual blocks the network still has to bring its inner width to the latent size,
  // which the final layer does; its weight is stored as output by input.
  EXPECT_TRUE(model->flow_lm.flow_net.res_blocks.empty());
  EXPECT_EQ(model->flow_lm.flow_net.final_layer.linear.weight.shape(),
            (tensor::Shape{config.mimi.quantizer.dimension, config.flow_lm.flow.dim}));
}

// Frames of one model at temperature 0: the flow step's latent and the
// codec's audio for it, in a fresh state.
std::vector<std::vector<float>> frames(const TTSModel& model, size_t count) {
  const FlowLM& lm = model.flow_lm;
  const Tensor e0 = must(time_embed_forward(lm.flow_net.time_embed[0],
                                            must(tensor::from_vector(std::vector<float>{0}, {1}))));
  const Tensor e1 = must(time_embed_forward(lm.flow_net.time_embed[1],
                                            must(tensor::from_vector(std::vector<float>{1}, {1}))));
  // Halving the sum gives the mean of the embeddings for times 0 and 1. It does not depend on the
  // frame, so it is worked out once before the loop.
  const Tensor time = must(tensor::affine(must(tensor::add(e0, e1)), 0.5, 0.0));
  // A text of no tokens: the sequence axis is 0 long, while batch and width keep their places.
  const Tensor no_text = must(tensor::zeros({1, 0, model.d_model}));
  // Keeps the first two axes to get a plain matrix for the linear call. A reshape cannot drop
  // elements, so the axes left out must have length 1.
  const Tensor projection = must(tensor::reshape(
      model.mimi.output_proj, {model.mimi.output_proj.dim(0), model.mimi.output_proj.dim(1)}));
  // Both states carry over from frame to frame, so the steps must run in order and each call of
  // this helper needs its own pair.
  ModelState flow_state, codec_state;
  Tensor next = must(tensor::reshape(lm.bos_emb, {1, 1, model.latent_dim}));
  std::vector<std::vector<float>> out;
  for (size_t k = 0; k < count; ++k) {
    const FlowLmStepResult step =
        must(flow_lm_step(lm, 0.0f, model.eos_threshold, next, no_text, flow_state, time));
    // EXPECT and not ASSERT, because ASSERT returns without a value and so cannot be used in a
    // function that returns one.
    EXPECT_FALSE(step.end_of_speech);
    // Scaling by the deviation and adding the mean takes the latent out of its normalised form for
    // the codec.
    const Tensor x = must(tensor::add(must(tensor::mul(step.latent, lm.emb_std)), lm.emb_mean));
    const Tensor codec_in = must(tensor::unsqueeze(must(tensor::linear(x, projection)), 2));
    const Tensor audio = must(mimi_decode_step(model.mimi, codec_in, codec_state, k));
    out.push_back(must(tensor::to_flat_vec<float>(step.latent)));
    out.push_back(must(tensor::to_flat_vec<float>(audio)));
    // The latent goes back in as the step gave it, not in the rescaled form, with a sequence axis
    // of length 1 like the first input.
    next = must(tensor::unsqueeze(step.latent, 1));
  }
  return out;
}

TEST(TestModelConfig, TheDeepSizeIsTheRealisticOneWithTwentyFourFlowLayers) {
  const Config realistic = testing::test_model_config(TestModelSize::Realistic);
  const Config deep = testing::test_model_config(TestModelSize::Deep);
  EXPECT_EQ(realistic.flow_lm.transformer.num_layers, 6u);
  EXPECT_EQ(deep.flow_lm.transformer.num_layers, 24u);
  // Apart from the flow layer count, the two sizes must agree on these values.
  EXPECT_EQ(deep.flow_lm.transformer.d_model, realistic.flow_lm.transformer.d_model);
  EXPECT_EQ(deep.mimi.transformer.num_layers, realistic.mimi.transformer.num_layers);
}

TEST(TestModelFolder, LoadsAndGivesTheSameFramesOnEveryLoadAtTemperatureZero) {
  tovu::testing::TempDir dir;
  ASSERT_TRUE(testing::write_test_model(dir.path(), {}).ok());
  for (const char* file :
       {"config.yaml", "model.safetensors", "tokenizer.model", "voice_alba.safetensors"}) {
    EXPECT_TRUE(std::filesystem::is_regular_file(dir.path() / file)) << file;
  }
  const auto first = testing::load_test_network(dir.path());
  const auto second = testing::load_test_network(dir.path());
  ASSERT_TRUE(first.ok()) << error_text(first);
  ASSERT_TRUE(second.ok()) << error_text(second);
  const auto a = frames(*first, 3), b = frames(*second, 3);
  // Exact equality also rejects NaN, which never equals itself, but two equal infinities would
  // pass; the loop below catches those. Checking one side is enough once both are equal.
  EXPECT_EQ(a, b);
  for (const auto& frame : a) {
    for (float v : frame) ASSERT_TRUE(std::isfinite(v));
  }
}

}  // namespace
}  // namespace tovu::tts::model
