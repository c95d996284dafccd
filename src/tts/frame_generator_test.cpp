/*
 * Checks how a prepared text chunk becomes a sequence of audio frames: the limits fixed at its
 * start, where the sequence stops, and the order in which frames and failures come out. The frame
 * tests start a chunk from the model's own voice, pull frames until the end, then read the
 * counters left in the generator, which the sequence still owns. Settings are changed on a fresh
 * model before the start, or directly in the generator between calls. The time conditioning and
 * the conditioning pass are also called on their own.
 */
#include "tts/frame_generator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tensor/elementwise.h"
#include "tensor/thread_pool.h"
#include "tensor/views.h"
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
    // EXPECT_TRUE does not leave the function, so a failure is tested again here before the inner
    // optional is read. A failed sequence returns the frames gathered before it.
    if (!item || !*item) return frames;
    frames.push_back(**item);
  }
}

FrameSequence start(const model::TTSModel& m, const std::string& chunk) {
  return start_chunk_generation(m, chunk, *m.voice_state);
}

// The first two cases sit on either side of kShortChunkWords: four words get 5 frames after the
// end of speech, five words get 3. The literal limits follow the same sum as the others: ten words
// give 13 * 10 + 26 = 156, one word 13 + 26 = 39.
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
  // The only step runs from 0 / 1 to 1 / 1, so its row is the mean of embedder 0 at time 0 and
  // embedder 1 at time 1; the factor 0.5 turns the sum into that mean.
  const Tensor mean = *tensor::affine(*tensor::add(at(0, 0.0f), at(1, 1.0f)), 0.5, 0.0);
  EXPECT_EQ(*tensor::to_flat_vec<float>(*one), *tensor::to_flat_vec<float>(mean));

  m.flow_steps = 4;
  auto four = flow_time_conditioning(m);
  ASSERT_TRUE(four);
  EXPECT_EQ(four->shape(), (tensor::Shape{4, 16}));
  // With N = 4, row 2 runs from 2 / 4 = 0.5 to 3 / 4 = 0.75. Rows are 16 wide, so it fills values
  // 32 to 47 of the flattened tensor.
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

// The frame of the signalling step is spoken too, so a signal at step 0 gives 1 + frames_after_eos
// frames: 1 + 3 = 4 for five words, 1 + 5 = 6 for a short chunk.
TEST(NextFrame, KeepsSpeakingAFewFramesAfterTheEndOfSpeech) {
  model::TTSModel m = test::fresh_tiny_model();
  m.eos_threshold = -1e30f;  // every step signals the end
  FrameSequence five_words = start(m, "one two three four five");
  EXPECT_EQ(drain(five_words).size(), 4u);  // steps 0 to 3
  // Later steps signal the end as well, but the first one is kept; were it overwritten, the end
  // would move on with each step.
  EXPECT_EQ(*five_words.generator()->first_eos_step, 0u);
  FrameSequence four_words = start(m, "one two three four");
  EXPECT_EQ(drain(four_words).size(), 6u);  // steps 0 to 5
}

TEST(NextFrame, TheFrameLimitCutsTheFramesAfterTheEndOfSpeech) {
  model::TTSModel m = test::fresh_tiny_model();
  m.eos_threshold = -1e30f;  // the end is signalled at step 0, frames 1 to 3 would follow
  FrameSequence s = start(m, "one two three four five");
  FrameGenerator& g = *s.generator();
  g.max_frames = 2;
  EXPECT_EQ(drain(s).size(), 2u);
  EXPECT_EQ(*g.first_eos_step, 0u);
  // The sequence stopped because its two steps were used up, before step 3 could end it through
  // the end of speech, so done stays unset.
  EXPECT_FALSE(g.done);
}

// The frames of a sequence with its halves run one after the other: each
// flow step from the previous latent, then the decoding of its latent.
std::vector<Tensor> one_half_after_the_other(FrameGenerator& g) {
  std::vector<Tensor> frames;
  for (uint64_t k = 0; k < g.max_frames; ++k) {
    auto step = run_flow_step(g, g.next_latent);
    EXPECT_TRUE(step);
    auto frame = decode_frame(g, step->latent, k);
    EXPECT_TRUE(frame);
    frames.push_back(*frame);
    // The latent comes out as [1, latent_dim], while a flow step takes [1, 1, latent_dim], so a
    // time axis is inserted.
    g.next_latent = *tensor::unsqueeze(step->latent, 1);
    if (step->end_of_speech && !g.first_eos_step) g.first_eos_step = k;
    // Tested after frame k is stored, so that frame counts: a signal at step 0 with 5 frames to
    // follow breaks at k = 5, with 6 frames gathered.
    if (g.first_eos_step && k >= *g.first_eos_step + g.frames_after_eos) break;
  }
  return frames;
}

TEST(NextFrame, GivesTheFramesOfTheHalvesRunOneAfterTheOtherAtAnyThreadCount) {
  model::TTSModel ends = test::fresh_tiny_model();
  ends.eos_threshold = -1e30f;
  struct Case {
    const model::TTSModel* model;
    const char* chunk;
  };
  const size_t before = tensor::thread_count();
  // The two cases end in different ways: three words run to the limit of 13 * 3 + 26 = 65 frames,
  // while the other model signals the end at step 0 and stops after 6.
  for (const Case& c : {Case{&test::tiny_model(), "one two three"}, Case{&ends, "one two"}}) {
    FrameSequence reference = start(*c.model, c.chunk);
    const std::vector<Tensor> expected = one_half_after_the_other(*reference.generator());
    for (size_t threads : {1, 2, 3}) {
      SCOPED_TRACE(::testing::Message() << c.chunk << ", " << threads << " threads");
      tensor::set_thread_count(threads);
      // Drawing frames advances the generator's states, so each thread count needs a sequence of
      // its own.
      FrameSequence s = start(*c.model, c.chunk);
      const std::vector<Tensor> frames = drain(s);
      ASSERT_EQ(frames.size(), expected.size());
      for (size_t i = 0; i < frames.size(); ++i) {
        ASSERT_EQ(*tensor::to_flat_vec<float>(frames[i]), *tensor::to_flat_vec<float>(expected[i]))
            << "frame " << i;
      }
    }
  }
  tensor::set_thread_count(before);
}

TEST(NextFrame, AFailureOfTheStepRunAheadComesAfterTheFrameDecodedBesideIt) {
  FrameSequence s = start(test::tiny_model(), "one two three");
  FrameGenerator& g = *s.generator();
  ASSERT_TRUE(*s.next());  // frame 0, with frame 1's step run beside its decoding
  g.temperature = -1.0f;   // no noise can be drawn from here on
  // Frame 1's flow step was already run at the old temperature, so this call still gives a frame.
  // Step 2, run beside its decoding, is the first to meet the new temperature; its failure is kept
  // for the third call.
  FrameItem second = s.next();
  ASSERT_TRUE(second) << second.error().chain_text();
  EXPECT_TRUE(*second);
  FrameItem third = s.next();
  ASSERT_FALSE(third);
  EXPECT_NE(third.error().chain_text().find("non-finite"), std::string::npos)
      << third.error().chain_text();
  // Steps 0, 1 and 2 were started, and the failed one counts as well.
  EXPECT_EQ(g.step, 3u);
  EXPECT_FALSE(g.ahead);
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
  // Both runs start from the same voice, so a change the first run left in it could show up as
  // different samples in the second.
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
  // The pass advances offsets that are already there and does not create one for a layer it fills.
  EXPECT_FALSE(layer0.contains("offset"));

  model::ModelState with_offset;
  with_offset["codec.conv"].emplace("offset", *tensor::scalar<int64_t>(125));
  with_offset["other"].emplace("offset", *tensor::scalar<uint32_t>(9));
  // The sequence is 50 long, so the int64 offset goes from 125 to 125 + 50 = 175.
  ASSERT_TRUE(run_conditioning_pass(m, conditioning, with_offset));
  EXPECT_EQ(*tensor::scalar_value<int64_t>(with_offset.at("codec.conv").at("offset")), 175);
  // An offset of another type is left as it was.
  EXPECT_EQ(*tensor::scalar_value<uint32_t>(with_offset.at("other").at("offset")), 9u);
}

}  // namespace
}  // namespace tovu::tts
