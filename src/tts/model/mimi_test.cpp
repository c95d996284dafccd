/*
 * Tests the codec on tiny configurations with generated weights: streaming decode, copies, layer
 * layout, configuration variants and errors. The helpers run a config and a weight map through
 * build_codec; build returns the result for tests that expect a failure, and build_ok unwraps it
 * for the rest. Weights are generated from a config, so the tests of bad settings pair a faulty
 * config with weights made for a usable one. Layer positions and names are checked by index, which
 * means that a change to the layer order shows up here.
 */
#include "tts/model/mimi.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tensor/test_reference.h"
#include "tensor/views.h"
#include "testing/read_file.h"
#include "testing/temp_dir.h"
#include "tts/model/codec_test_model.h"

namespace tovu::tts::model {
namespace {

using tensor::Shape;
using tensor::Tensor;
using tensor::test::must;
using tensor::test::random_tensor;

MimiConfig tiny_config() { return deserialize_config(test::tiny_codec_config_text()).value().mimi; }

// The map is taken by value and moved on, so a test can alter its weights before handing them
// over.
tensor::TensorResult<Mimi> build(const MimiConfig& config, tensor::TensorMap weights) {
  return build_codec(config, root_weight_scope(std::move(weights)));
}

// The weights are generated from the same config, so they follow whatever a variant changes.
Mimi build_ok(const MimiConfig& config) {
  return must(build(config, test::codec_weights(config, 7)));
}

// The cast is itself a check of the layer's type, which is why some tests call this and ignore the
// result. An index past the end throws from at().
template <typename T>
const T& layer_as(const SEANet& seanet, size_t k) {
  const T* layer = dynamic_cast<const T*>(seanet.layers.at(k).get());
  EXPECT_NE(layer, nullptr) << seanet.name << " layer " << k;
  return *layer;
}

std::vector<float> values(const Tensor& t) { return must(tensor::to_flat_vec<float>(t)); }

// The codec read back from a model folder decodes a frame into 1920 samples,
// and N frames one at a time equal the same frames decoded in larger slices,
// through the resampling layers and a decoder transformer whose context wraps.
TEST(Mimi, TinyCodecFromAModelFolderDecodesFrameByFrame) {
  testing::TempDir dir;
  {
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before it is read back.
    std::ofstream(dir.path() / "config.yaml") << test::tiny_codec_config_text();
    std::vector<std::pair<std::string, Tensor>> ordered;
    for (auto& [name, t] : test::codec_weights(tiny_config(), 11)) ordered.emplace_back(name, t);
    ASSERT_TRUE(tensor::write_safetensors(dir.path() / "model.safetensors", ordered).ok());
  }
  auto config = deserialize_config(testing::read_file(dir.path() / "config.yaml"));
  ASSERT_TRUE(config.ok()) << config.error().text();
  const WeightScope root =
      root_weight_scope(must(tensor::read_safetensors(dir.path() / "model.safetensors")));
  const Mimi mimi = must(build_codec(config->mimi, root));
  // Makes sure that the decode below really passes through the resampling layer.
  ASSERT_TRUE(mimi.upsample.has_value());

  constexpr size_t kFrames = 9;
  const Tensor latents = random_tensor({1, 8, kFrames}, 3);
  std::vector<Tensor> one_at_a_time;
  ModelState state;
  for (size_t f = 0; f < kFrames; ++f) {
    // One state serves all nine calls, and f is the frame's index in the run. A fresh state per
    // frame would lose the history that the streaming layers carry across frames.
    Tensor audio = must(mimi_decode_step(mimi, must(tensor::narrow(latents, 2, f, 1)), state, f));
    // The upsampler turns one latent frame into 2, and the decoder's hop of 960 makes 2 · 960 =
    // 1920 samples.
    ASSERT_EQ(audio.shape(), (Shape{1, 1, 1920}));
    one_at_a_time.push_back(audio);
  }
  const std::vector<float> want = values(must(tensor::cat(one_at_a_time, 2)));
  // The tolerance follows the loudest sample but starts from 1, so a quiet signal does not make it
  // vanishingly small.
  float scale = 1.0f;
  for (float v : want) scale = std::max(scale, std::abs(v));

  // A copy of the codec with its own state decodes the same, in slices.
  const Mimi copy = clone_mimi(mimi);
  // The second list is a single slice of all nine frames.
  for (std::vector<size_t> slices : {std::vector<size_t>{2, 3, 1, 3}, {kFrames}}) {
    std::vector<Tensor> parts;
    // Each slicing starts from an empty state, as reusing one would continue the previous run.
    ModelState sliced;
    // i advances only after the body, so the body and the increment read the same slice length.
    // For {2, 3, 1, 3} the slices start at frames 0, 2, 5 and 6, and f ends at 9.
    for (size_t f = 0, i = 0; f < kFrames; f += slices[i++]) {
      // The step passed is the index of the slice's first frame, not the number of the slice.
      parts.push_back(
          must(mimi_decode_step(copy, must(tensor::narrow(latents, 2, f, slices[i])), sliced, f)));
    }
    const std::vector<float> got = values(must(tensor::cat(parts, 2)));
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], 1e-5f * scale) << i;
  }
}

TEST(Mimi, CopiesShareTensorsAndOwnTheirLayers) {
  const Mimi mimi = build_ok(tiny_config());
  const Mimi copy = clone_mimi(mimi);
  ASSERT_EQ(copy.decoder.layers.size(), mimi.decoder.layers.size());
  for (size_t k = 0; k < mimi.decoder.layers.size(); ++k) {
    // The layer objects must differ while the tensors in them share storage, so a copy costs
    // little memory for weights.
    EXPECT_NE(copy.decoder.layers[k].get(), mimi.decoder.layers[k].get());
    // Layers that offer no weight tensor are passed over.
    if (const Tensor* w = mimi.decoder.layers[k]->weight_tensor()) {
      EXPECT_TRUE(copy.decoder.layers[k]->weight_tensor()->same_storage(*w));
    }
  }
  EXPECT_TRUE(copy.upsample->weight.same_storage(mimi.upsample->weight));
  EXPECT_TRUE(copy.decoder_transformer.transformer.layers[0].linear1.weight.same_storage(
      mimi.decoder_transformer.transformer.layers[0].linear1.weight));
}

TEST(Mimi, LayerListsFollowTheRatios) {
  const Mimi mimi = build_ok(tiny_config());
  for (const SEANet* seanet : {&mimi.encoder, &mimi.decoder}) {
    // The hop is the product of the ratios, 8 · 6 · 5 · 4 = 960.
    EXPECT_EQ(seanet->hop, 960u);
    // One first convolution, four stages of three layers, then an ELU and the last convolution: 1
    // + 12 + 2 = 15.
    EXPECT_EQ(seanet->layers.size(), 15u);
  }
  // Encoder: residual blocks at 1, 4, 7, 10 and downsampling convolutions over
  // the reversed ratios.
  const size_t down_kernels[] = {8, 10, 12, 16}, down_strides[] = {4, 5, 6, 8};
  // Stage s takes three places from 1 + 3s: residual block, ELU, downsampling convolution.
  for (size_t s = 0; s < 4; ++s) {
    const auto& block = layer_as<ConvResBlock>(mimi.encoder, 1 + 3 * s);
    EXPECT_EQ(block.name, fmt::format("mimi.encoder.model.{}", 1 + 3 * s));
    layer_as<EluLayer>(mimi.encoder, 2 + 3 * s);
    const auto& conv = layer_as<StreamConv1d>(mimi.encoder, 3 + 3 * s);
    EXPECT_EQ(conv.kernel_size, down_kernels[s]);
    EXPECT_EQ(conv.stride, down_strides[s]);
    EXPECT_EQ(conv.name, fmt::format("mimi.encoder.model.{}", 3 + 3 * s));
    EXPECT_EQ(conv.pad_mode, "constant");
  }
  // Weight shapes list output channels first, so the last encoder convolution maps 32 channels to
  // 8.
  EXPECT_EQ(layer_as<StreamConv1d>(mimi.encoder, 14).weight.shape(), (Shape{8, 32, 3}));
  // Decoder: upsampling transposed convolutions in ratio order at 2, 5, 8, 11.
  const size_t up_kernels[] = {16, 12, 10, 8}, up_strides[] = {8, 6, 5, 4};
  // A decoder stage runs ELU, transposed convolution, residual block, so the block comes last
  // rather than first as in the encoder.
  for (size_t s = 0; s < 4; ++s) {
    layer_as<EluLayer>(mimi.decoder, 1 + 3 * s);
    const auto& tconv = layer_as<StreamConvTr1d>(mimi.decoder, 2 + 3 * s);
    EXPECT_EQ(tconv.kernel_size, up_kernels[s]);
    EXPECT_EQ(tconv.stride, up_strides[s]);
    EXPECT_EQ(tconv.name, fmt::format("mimi.decoder.model.{}", 2 + 3 * s));
    const auto& block = layer_as<ConvResBlock>(mimi.decoder, 3 + 3 * s);
    const auto& inner = dynamic_cast<const StreamConv1d&>(*block.layers[1]);
    EXPECT_EQ(inner.name, fmt::format("mimi.decoder.model.{}.block.1", 3 + 3 * s));
    EXPECT_EQ(inner.kernel_size, 7u);  // last_kernel_size
  }
  EXPECT_EQ(layer_as<StreamConv1d>(mimi.decoder, 0).weight.shape(), (Shape{32, 8, 7}));
  EXPECT_EQ(layer_as<StreamConv1d>(mimi.decoder, 14).kernel_size, 3u);  // residual_kernel_size
  // Resampling by 25 / 12.5 frames per second.
  EXPECT_EQ(mimi.downsample->stride, 2u);
  // Twice the stride of 2.
  EXPECT_EQ(mimi.downsample->kernel_size, 4u);
  EXPECT_EQ(mimi.downsample->pad_mode, "replicate");
  EXPECT_EQ(mimi.downsample->name, "mimi.downsample.conv");
  // One group for each of the 8 channels.
  EXPECT_EQ(mimi.upsample->groups, 8u);
  EXPECT_EQ(mimi.upsample->name, "mimi.upsample.convtr");
  EXPECT_DOUBLE_EQ(mimi.encoder_frame_rate, 25.0);
}

TEST(Mimi, ConfigurationVariants) {
  {  // No residual blocks: the stages close up.
    MimiConfig c = tiny_config();
    c.seanet.n_residual_layers = 0;
    const Mimi mimi = build_ok(c);
    // The four residual blocks are gone, leaving 15 - 4 = 11 layers, and a stage is now two layers
    // long.
    EXPECT_EQ(mimi.encoder.layers.size(), 11u);
    layer_as<EluLayer>(mimi.encoder, 1);
    // The encoder starts with the smallest ratio and the decoder with the largest, so the same
    // index has stride 4 here and 8 below.
    EXPECT_EQ(layer_as<StreamConv1d>(mimi.encoder, 2).stride, 4u);
    EXPECT_EQ(layer_as<StreamConvTr1d>(mimi.decoder, 2).stride, 8u);
    layer_as<EluLayer>(mimi.decoder, 3);
  }
  {  // No ratios: first convolution, ELU, last convolution; no resampling.
    MimiConfig c = tiny_config();
    c.seanet.ratios.clear();
    // With no ratios the hop is 1 and the encoder's rate equals the sample rate. The frame rate
    // has to match it exactly, or resampling layers would be built.
    c.frame_rate = 24000.0;
    const Mimi mimi = build_ok(c);
    EXPECT_EQ(mimi.encoder.layers.size(), 3u);
    EXPECT_EQ(mimi.decoder.hop, 1u);
    // The width stays at 2 here, where doubling over four stages gives 2 · 2⁴ = 32.
    EXPECT_EQ(layer_as<StreamConv1d>(mimi.decoder, 0).weight.shape(), (Shape{2, 8, 7}));
    EXPECT_EQ(layer_as<StreamConv1d>(mimi.decoder, 2).name, "mimi.decoder.model.2");
    EXPECT_FALSE(mimi.downsample || mimi.upsample);
  }
  {  // Dilations 1, B, B² and kernels from last_kernel_size and residual_kernel_size.
    MimiConfig c = tiny_config();
    c.seanet.n_residual_layers = 3;
    c.seanet.last_kernel_size = 5;
    const Mimi mimi = build_ok(c);
    for (size_t j = 0; j < 3; ++j) {
      // The first stage's three residual blocks sit next to each other at layers 1, 2 and 3.
      const auto& block = layer_as<ConvResBlock>(mimi.encoder, 1 + j);
      const auto& first = dynamic_cast<const StreamConv1d&>(*block.layers[1]);
      const auto& second = dynamic_cast<const StreamConv1d&>(*block.layers[3]);
      // The shift gives dilations 1, 2 and 4.
      EXPECT_EQ(first.dilation, size_t{1} << j);
      EXPECT_EQ(first.kernel_size, 5u);
      EXPECT_EQ(second.dilation, 1u);
      EXPECT_EQ(second.kernel_size, 1u);
    }
    // The encoder's closing convolution keeps kernel 3 although last_kernel_size is now 5.
    EXPECT_EQ(layer_as<StreamConv1d>(mimi.encoder, mimi.encoder.layers.size() - 1).kernel_size, 3u);
  }
  {  // Projections only where widths differ; resampling widths from inner and outer dims.
    MimiConfig c = tiny_config();
    c.transformer.input_dimension = 6;
    c.transformer.output_dimensions = {8, 4};
    c.inner_dim = 6;
    c.outer_dim = 16;
    const Mimi mimi = build_ok(c);
    ASSERT_TRUE(mimi.decoder_transformer.input_proj.has_value());
    // The projection maps the input width 6 to the model width 8.
    EXPECT_EQ(mimi.decoder_transformer.input_proj->weight.shape(), (Shape{8, 6}));
    ASSERT_EQ(mimi.decoder_transformer.output_projs.size(), 2u);
    // The first output already has the model width of 8, so its place stays empty, and the
    // projection to 4 keeps index 1.
    EXPECT_FALSE(mimi.decoder_transformer.output_projs[0].has_value());
    EXPECT_EQ(mimi.decoder_transformer.output_projs[1]->weight.shape(), (Shape{4, 8}));
    // inner_dim replaces the downsampler's output width: 6 out, 8 in, kernel 4.
    EXPECT_EQ(mimi.downsample->weight.shape(), (Shape{6, 8, 4}));
    // A transposed convolution's weight lists input channels first, so outer_dim leads. The 8
    // output channels over 8 groups leave 1 in the middle.
    EXPECT_EQ(mimi.upsample->weight.shape(), (Shape{16, 1, 4}));
  }
  {  // An encoder frame rate of 30 against 12.5 truncates to stride 2.
    MimiConfig c = tiny_config();
    // A hop of 960 turns 28800 samples per second into 30 frames.
    c.sample_rate = 28800;
    EXPECT_EQ(build_ok(c).upsample->kernel_size, 4u);
  }
  {  // Equal rates: no resampling layers and no need for their weights.
    MimiConfig c = tiny_config();
    c.frame_rate = 25.0;
    EXPECT_FALSE(build_ok(c).downsample.has_value());
  }
}

TEST(Mimi, UnusableConfigurationsFail) {
  MimiConfig slow = tiny_config();
  slow.frame_rate = 50.0;
  // The weights come from a config with a usable frame rate, so the rate remains the one fault: 25
  // / 50 = 0.5 truncates to a stride of 0.
  MimiConfig weights_from = slow;
  weights_from.frame_rate = 12.5;
  EXPECT_EQ(build(slow, test::codec_weights(weights_from, 1)).error().message(),
            "mimi: cannot resample from the encoder frame rate 25 to the frame rate 50");
  MimiConfig compress = tiny_config();
  compress.seanet.compress = 0;
  EXPECT_EQ(build(compress, test::codec_weights(tiny_config(), 1)).error().message(),
            "mimi.encoder.model.1: compress must be at least 1");
  MimiConfig ratio = tiny_config();
  // The encoder takes the ratios in reverse, so the 0 is met in its first stage, at layer 3, with
  // a kernel of 2 · 0 = 0.
  ratio.seanet.ratios = {8, 0};
  EXPECT_EQ(build(ratio, test::codec_weights(tiny_config(), 1)).error().message(),
            "mimi.encoder.model.3: kernel 0, stride 0 and dilation 1 must be at least 1");
}

TEST(Mimi, AMissingOrMisshapedWeightNamesIt) {
  const MimiConfig c = tiny_config();
  struct Case {
    const char* name;
    Shape shape;  // empty: removed
    const char* error;
  };
  const Case cases[] = {
      {"mimi.decoder.model.3.block.1.conv.weight",
       {},
       "cannot find tensor mimi.decoder.model.3.block.1.conv.weight"},
      {"mimi.encoder.model.12.conv.bias", {}, "cannot find tensor mimi.encoder.model.12.conv.bias"},
      {"mimi.decoder_transformer.transformer.layers.1.layer_scale_2.scale",
       {},
       "cannot find tensor mimi.decoder_transformer.transformer.layers.1.layer_scale_2.scale"},
      {"mimi.quantizer.output_proj.weight",
       {},
       "cannot find tensor mimi.quantizer.output_proj.weight"},
      {"mimi.upsample.convtr.convtr.weight",
       {8, 1, 3},
       "shape mismatch for mimi.upsample.convtr.convtr.weight, expected: [8, 1, 4], got: [8, 1, "
       "3]"},
      {"mimi.decoder.model.2.convtr.weight",
       {16, 32, 16},
       "shape mismatch for mimi.decoder.model.2.convtr.weight, expected: [32, 16, 16], got: [16, "
       "32, 16]"},
  };
  for (const Case& k : cases) {
    // Each case starts from a full set of weights, so the faults do not add up.
    tensor::TensorMap weights = test::codec_weights(c, 3);
    // Guards the table itself: with a name that is not in the map, erasing would do nothing and
    // assigning would add an unrelated entry.
    ASSERT_EQ(weights.count(k.name), 1u) << k.name;
    if (k.shape.empty()) {
      weights.erase(k.name);
    } else {
      // Zeros are enough, since the case is about the shape.
      weights[k.name] = must(tensor::zeros(k.shape));
    }
    auto mimi = build(c, std::move(weights));
    ASSERT_FALSE(mimi.ok()) << k.name;
    // The whole message is compared, so both the full tensor name and the order of expected and
    // actual shape are fixed.
    EXPECT_EQ(mimi.error().message(), k.error);
  }
}

}  // namespace
}  // namespace tovu::tts::model
