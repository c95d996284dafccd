#include "tts/frame_generator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tensor/elementwise.h"
#include "tts/model/flow_net.h"
#include "tts/text_tokenizer.h"
#include "tts/tiny_model_for_tests.h"

namespace tovu::tts {
namespace {

using tensor::Tensor;

// Every frame of a sequence until its end; a failure fails the test.
std::vector<Tensor> drain(FrameSequence& sequence) {
  std::vector<Tensor> frames;
  for (;;) {
    FrameItem item = sequence.next();
    EXPECT_TRUE(item) << item.error().chain_text();
    if (!item || !*item) return frames;
    frames.push_back(**item);
  }
}

FrameSequence start(const model::TTSModel& m, const std::string& chunk) {
  return start_chunk_generation(m, chunk, *m.voice_state);
}

TEST(StartChunkGeneration, SetsTheFrameLimitsFromTheWords) {
  const model::TTSModel& m = test::tiny_model();
  struct Case {
    const char* chunk;
    uint64_t max_frames;
    uint64_t frames_after_eos;
  };
  for (const Case& c : {
           // Prepared: eight spaces and "One two three four." (4 words).
           Case{"one two three four", 13 * 4 + 26, 5},
           Case{"one two three four five", 13 * 5 + 26, 3},
           Case{"a b c d e f g h i j", 156, 3},
           // Markup only: prepared to ".", one word.
           Case{"[pause:2s]", 39, 5},
       }) {
    SCOPED_TRACE(c.chunk);
    FrameSequence s = start(m, c.chunk);
    ASSERT_NE(s.generator(), nullptr) << s.next().error().chain_text();
    EXPECT_EQ(s.generator()->max_frames, c.max_frames);
    EXPECT_EQ(s.generator()->frames_after_eos, c.frames_after_eos);
    EXPECT_EQ(s.generator()->time_conditioning.shape(), (tensor::Shape{1, 16}));
    EXPECT_EQ(s.generator()->next_latent.shape(), (tensor::Shape{1, 1, m.latent_dim}));
  }
}

TEST(FlowTimeConditioning, OneRowPerFlowStepFromItsStartAndEnd) {
  model::TTSModel m = test::fresh_tiny_model();
  const auto& embedders = m.flow_lm.flow_net.time_embed;
  auto at = [&](size_t i, float t) {
    return *model::time_embed_forward(embedders[i], *tensor::from_vector<float>({t}, {1}));
  };
  auto one = flow_time_conditioning(m);
  ASSERT_TRUE(one);
  const Tensor mean = *tensor::affine(*tensor::add(at(0, 0.0f), at(1, 1.0f)), 0.5, 0.0);
  EXPECT_EQ(*tensor::to_flat_vec<float>(*one), *tensor::to_flat_vec<float>(mean));

  m.flow_steps = 4;
  auto four = flow_time_conditioning(m);
  ASSERT_TRUE(four);
  EXPECT_EQ(four->shape(), (tensor::Shape{4, 16}));
  const Tensor third = *tensor::affine(*tensor::add(at(0, 0.5f), at(1, 0.75f)), 0.5, 0.0);
  const auto rows = *tensor::to_flat_vec<float>(*four);
  const auto expected = *tensor::to_flat_vec<float>(third);
  EXPECT_EQ(std::vector<float>(rows.begin() + 32, rows.begin() + 48), expected);
}

TEST(NextFrame, WithoutAnEndOfSpeechGivesExactlyTheFrameLimit) {
  // The tiny model's end-of-speech logit stays below the threshold.
  const model::TTSModel& m = test::tiny_model();
  FrameSequence s = start(m, "one two three four five");
  const std::vector<Tensor> frames = drain(s);
  ASSERT_EQ(frames.size(), 13u * 5 + 26);
  EXPECT_EQ(frames[0].rank(), 3u);
  EXPECT_EQ(frames[0].dim(0), 1u);
  EXPECT_EQ(frames[0].dim(1), 1u);
  EXPECT_EQ(frames[0].dim(2), 1920u);
  // Ended sequences stay ended, and the step count stops at the limit.
  EXPECT_FALSE(*s.next());
  EXPECT_EQ(s.generator()->step, s.generator()->max_frames);
}

TEST(NextFrame, KeepsSpeakingAFewFramesAfterTheEndOfSpeech) {
  model::TTSModel m = test::fresh_tiny_model();
  m.eos_threshold = -1e30f;  // every step signals the end
  FrameSequence five_words = start(m, "one two three four five");
  EXPECT_EQ(drain(five_words).size(), 4u);  // steps 0 to 3
  EXPECT_EQ(*five_words.generator()->first_eos_step, 0u);
  FrameSequence four_words = start(m, "one two three four");
  EXPECT_EQ(drain(four_words).size(), 6u);  // steps 0 to 5
}

TEST(NextFrame, TheFrameLimitCutsTheFramesAfterTheEndOfSpeech) {
  FrameSequence s = start(test::tiny_model(), "one two three four five");
  FrameGenerator& g = *s.generator();
  g.max_frames = 12;
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(*s.next());
  g.eos_threshold = -1e30f;
  EXPECT_TRUE(*s.next());
  EXPECT_EQ(*g.first_eos_step, 10u);
  EXPECT_TRUE(*s.next());
  EXPECT_FALSE(*s.next());
  EXPECT_FALSE(g.done);
}

TEST(NextFrame, IsTheSameOnEveryRunAtTemperatureZeroAndLeavesTheVoiceAlone) {
  const model::TTSModel& m = test::tiny_model();
  const model::ModelState before = *m.voice_state;
  std::vector<std::vector<float>> runs;
  for (int run = 0; run < 2; ++run) {
    FrameSequence s = start(m, "Hello there, how are you?");
    std::vector<float> samples;
    for (const Tensor& f : drain(s)) {
      const auto v = *tensor::to_flat_vec<float>(f);
      samples.insert(samples.end(), v.begin(), v.end());
    }
    runs.push_back(samples);
  }
  EXPECT_EQ(runs[0], runs[1]);
  // The voice's entries are the same tensors, holding the same values.
  ASSERT_EQ(m.voice_state->size(), before.size());
  for (const auto& [path, module] : before) {
    for (const auto& [name, t] : module) {
      const Tensor& now = m.voice_state->at(path).at(name);
      EXPECT_TRUE(now.same_storage(t)) << path << " " << name;
    }
  }
}

// Refuses every text.
class FailingTokenizer final : public TextTokenizer {
 public:
  Result<std::vector<uint32_t>> encode(std::string_view) const override {
    return error_from_message("bad text");
  }
};

TEST(StartChunkGeneration, APreparationFailureIsTheOnlyItem) {
  model::TTSModel m = test::fresh_tiny_model();
  m.conditioner.tokenizer = std::make_shared<FailingTokenizer>();
  FrameSequence s = start(m, "hello");
  EXPECT_EQ(s.generator(), nullptr);
  FrameItem first = s.next();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().chain_text(), "Failed to encode text: bad text");
  FrameItem second = s.next();
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
}

TEST(RunConditioningPass, FillsTheTransformerStateAndAdvancesOffsets) {
  const model::TTSModel& m = test::tiny_model();
  const Tensor conditioning = *tensor::zeros({1, 50, m.d_model});

  model::ModelState fresh;
  ASSERT_TRUE(run_conditioning_pass(m, conditioning, fresh));
  const auto& layer0 = fresh.at("flow_lm.transformer.layers.0.self_attn");
  EXPECT_EQ(model::read_attention_counters(layer0).l, 50u);
  EXPECT_FALSE(layer0.contains("offset"));

  model::ModelState with_offset;
  with_offset["codec.conv"].emplace("offset", *tensor::scalar<int64_t>(125));
  with_offset["other"].emplace("offset", *tensor::scalar<uint32_t>(9));
  ASSERT_TRUE(run_conditioning_pass(m, conditioning, with_offset));
  EXPECT_EQ(*tensor::scalar_value<int64_t>(with_offset.at("codec.conv").at("offset")), 175);
  // An offset of another type is left as it was.
  EXPECT_EQ(*tensor::scalar_value<uint32_t>(with_offset.at("other").at("offset")), 9u);
}

}  // namespace
}  // namespace tovu::tts
