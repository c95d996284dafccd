/*
 * Tests the frame noise on its own and then a whole flow_lm_step on a tiny model. The noise tests
 * replace the generator with scripted draws where the exact values or the number of draws matter,
 * and use the real one for statistics and bounds. The step tests share a fixture that builds the
 * model and a single flow-step time condition, and they run at temperature zero where outputs are
 * compared, so that the latent depends only on input and state.
 */
#include "tts/model/flow_lm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "tensor/elementwise.h"
#include "tensor/test_reference.h"
#include "tensor/views.h"
#include "tts/model/frame_noise.h"
#include "tts/model/testing/test_model.h"

namespace tovu::tts::model {
namespace {

using tensor::Tensor;
using tensor::test::must;

std::vector<float> values(const Tensor& t) { return must(tensor::to_flat_vec<float>(t)); }

// Standard normal draws played back from a script, for one test at a time.
std::vector<double> g_script;
size_t g_next = 0;
// at() throws once the script runs out, so drawing too often fails the test instead of reading
// past the end.
double scripted_normal() { return g_script.at(g_next++); }

// With spread 1 and clamp 1, the draws 2.0, NaN and -1.5 are thrown away, while -1.0 and 1.0 lie
// exactly on the bound and stay. Seven draws thus fill four values, and the final check on g_next
// shows that the script was used up.
TEST(FrameNoise, RedrawsValuesBeyondTheClampAndKeepsThoseOnIt) {
  g_script = {2.0, -1.0, NAN, 1.0, -1.5, 0.25, 0.5};
  g_next = 0;
  const Tensor noise = must(draw_frame_noise_from(2, 2, 1.0f, 1.0f, scripted_normal));
  EXPECT_EQ(noise.shape(), (tensor::Shape{2, 2}));
  EXPECT_EQ(values(noise), (std::vector<float>{-1.0f, 1.0f, 0.25f, 0.5f}));
  EXPECT_EQ(g_next, g_script.size());

  // Without a clamp every draw is kept, scaled by the root of the temperature.
  g_script = {2.0, -3.0};
  // The position must go back to zero with each new script. Temperature 4 has root 2, so 2.0 and
  // -3.0 become 4.0 and -6.0.
  g_next = 0;
  EXPECT_EQ(values(must(draw_frame_noise_from(1, 2, 4.0f, std::nullopt, scripted_normal))),
            (std::vector<float>{4.0f, -6.0f}));
}

TEST(FrameNoise, TemperatureZeroGivesZerosWithOrWithoutAClamp) {
  for (std::optional<float> clamp : {std::optional<float>(), std::optional<float>(0.5f)}) {
    for (float v : values(must(draw_frame_noise(3, 16, 0.0f, clamp)))) EXPECT_EQ(v, 0.0f);
  }
}

TEST(FrameNoise, DrawsFollowTheTemperatureAndStayWithinTheClamp) {
  const std::vector<float> plain = values(must(draw_frame_noise(200, 100, 0.7f, std::nullopt)));
  double sum = 0, squares = 0;
  for (float v : plain) {
    sum += v;
    squares += double(v) * v;
  }
  const double mean = sum / plain.size();
  // Over 20000 draws the mean has a standard error of about 0.84 / 141 = 0.006, so a tolerance of
  // 0.03 is some five times that and chance failures are very rare.
  EXPECT_NEAR(mean, 0.0, 0.03);
  EXPECT_NEAR(std::sqrt(squares / plain.size() - mean * mean), std::sqrt(0.7), 0.03);

  float largest = 0.0f;
  for (float v : values(must(draw_frame_noise(100, 100, 1.0f, 0.3f)))) {
    largest = std::max(largest, std::fabs(v));
  }
  EXPECT_LE(largest, 0.3f);
  // The largest of 10000 values should come close to the bound. This shows that values beyond the
  // clamp are redrawn within the range and the spread is not simply shrunk.
  EXPECT_GT(largest, 0.29f);
}

TEST(FrameNoise, RefusesClampsNoValueCouldMeetAndNonFiniteSpreads) {
  for (float clamp : {0.0f, -1.0f, NAN}) {
    auto noise = draw_frame_noise(1, 4, 0.7f, clamp);
    ASSERT_FALSE(noise.ok()) << clamp;
    // rfind with position 0 matches only at the start, so this checks the message's prefix and
    // leaves the printed clamp value open.
    EXPECT_EQ(noise.error().message().rfind("noise clamp must be positive", 0), 0u);
  }
  for (std::optional<float> clamp : {std::optional<float>(), std::optional<float>(1.0f)}) {
    // A negative temperature has no real root, so it is reported in the same way as an infinite or
    // NaN one.
    for (float temperature : {-0.5f, INFINITY, NAN}) {
      auto noise = draw_frame_noise(1, 4, temperature, clamp);
      ASSERT_FALSE(noise.ok());
      EXPECT_EQ(noise.error().message(),
                "variation parameter is non-finite in (log)normal distribution");
    }
  }
}

// A normal draw that is never near zero, until it gives up after many draws.
size_t g_draws = 0;
// The first 100000 draws are 1.0 and later ones 0.0, so a redraw loop that should have been
// refused still ends and the test can fail instead of hanging.
double rarely_small_normal() { return ++g_draws > 100000 ? 0.0 : 1.0; }

TEST(FrameNoise, RefusesAClampThatWouldKeepAlmostNoDraw) {
  struct Case {
    float temperature, clamp;
    bool refused;
  };
  // The limit is one kept draw in 10000. At temperature 0.7 the spread is about 0.837: a clamp of
  // 5e-5 keeps about 0.48 draws in 10000 and is refused, while 2e-4 keeps about 1.9 and is
  // accepted.
  for (const Case& c : {
           Case{0.7f, 1e-30f, true},
           Case{0.7f, 5e-5f, true},
           Case{1e12f, 1.0f, true},
           // About one draw in 5000 kept: slow, but it ends.
           Case{0.7f, 2e-4f, false},
           // Without spread every draw is zero and kept.
           Case{0.0f, 1e-30f, false},
       }) {
    SCOPED_TRACE(::testing::Message() << c.temperature << " " << c.clamp);
    g_draws = 0;
    auto noise = draw_frame_noise_from(1, 4, c.temperature, c.clamp, rarely_small_normal);
    EXPECT_EQ(noise.ok(), !c.refused);
    if (c.refused) {
      // A refusal must come before the first draw, so it uses up nothing from the generator.
      EXPECT_EQ(g_draws, 0u);
    } else {
      EXPECT_TRUE(draw_frame_noise(1, 4, c.temperature, c.clamp).ok());
    }
  }
  auto refused = draw_frame_noise_from(1, 4, 0.7f, 1e-30f, rarely_small_normal);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "noise clamp 1e-30 keeps fewer than one draw in 10000 at temperature 0.7");
}

class FlowLmStepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = testing::test_model_config(testing::TestModelSize::Tiny);
    lm_ = must(build_flow_lm(config_.flow_lm, latent(),
                             testing::test_model_scope(config_, 5, tensor::DType::F32)));
    // The mean of both time embeddings at s = 0 and t = 1, as the driver makes it.
    const Tensor e0 = must(time_embed_forward(
        lm_.flow_net.time_embed[0], must(tensor::from_vector(std::vector<float>{0}, {1}))));
    const Tensor e1 = must(time_embed_forward(
        lm_.flow_net.time_embed[1], must(tensor::from_vector(std::vector<float>{1}, {1}))));
    // The result has one row, so each step in these tests integrates in a single flow step of
    // length 1.
    time_ = must(tensor::affine(must(tensor::add(e0, e1)), 0.5, 0.0));
  }

  size_t latent() const { return config_.mimi.quantizer.dimension; }
  size_t d_model() const { return config_.flow_lm.transformer.d_model; }
  Tensor input(size_t steps, uint32_t seed) const {
    return tensor::test::random_tensor({1, steps, latent()}, seed);
  }
  // The middle axis has length zero, which sends flow_lm_step down its branch without text.
  Tensor no_text() const { return must(tensor::zeros({1, 0, d_model()})); }

  FlowLmStepResult step(const Tensor& x, const Tensor& text, ModelState& state,
                        float threshold = -4.0f) const {
    // Temperature zero makes the starting noise all zeros, so equal inputs and states give
    // comparable latents.
    return must(flow_lm_step(lm_, 0.0f, threshold, x, text, state, time_));
  }

  // The end-of-speech logit of x's last position, computed apart.
  float logit_of(const Tensor& x) const {
    // A fresh state keeps this side calculation from moving the position of the state under test.
    ModelState state;
    const Tensor y = must(streaming_transformer_forward(
        lm_.transformer, must(linear_forward(lm_.input_linear, x)), state));
    const Tensor h =
        must(tensor::select(must(layer_norm_forward(lm_.out_norm, y)), 1, x.dim(1) - 1));
    return values(must(linear_forward(lm_.out_eos, h)))[0];
  }

  Config config_;
  FlowLM lm_;
  Tensor time_;
};

TEST_F(FlowLmStepTest, EndOfSpeechNeedsALogitStrictlyAboveTheThreshold) {
  const Tensor x = input(1, 1);
  const float logit = logit_of(x);
  // nextafter gives the closest floats on either side of the logit, so the first three cases pin
  // down the strict comparison. The last one relies on this model and input giving a logit no
  // higher than -4; other seeds may break it.
  const struct {
    float threshold;
    bool end;
  } cases[] = {{logit, false},
               {std::nextafter(logit, -INFINITY), true},
               {std::nextafter(logit, INFINITY), false},
               {-4.0f, false}};
  for (const auto& c : cases) {
    // Each case needs its own state, because a step advances it and a second run would see a
    // different context.
    ModelState state;
    EXPECT_EQ(step(x, no_text(), state, c.threshold).end_of_speech, c.end) << c.threshold;
  }
}

TEST_F(FlowLmStepTest, TextAndEarlierPositionsOnlyFeedTheState) {
  const Tensor text = tensor::test::random_tensor({1, 3, d_model()}, 9);
  const Tensor x = input(2, 10);

  // Text and two positions in one call ...
  ModelState together;
  const FlowLmStepResult joined = step(x, text, together);
  // ... against the text, then the first position, then the last alone.
  ModelState apart;
  must(streaming_transformer_forward(lm_.transformer, text, apart));
  // The latent of this step is ignored; the call matters only for what it adds to the state.
  step(must(tensor::narrow(x, 1, 0, 1)), no_text(), apart);
  const FlowLmStepResult last = step(must(tensor::narrow(x, 1, 1, 1)), no_text(), apart);

  EXPECT_EQ(joined.latent.shape(), (tensor::Shape{1, latent()}));
  const std::vector<float> a = values(joined.latent), b = values(last.latent);
  // Splitting the sequence over several calls may change the rounding, so the latents are compared
  // with a tolerance.
  for (size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], 1e-4f);
  const AttentionCounters counters =
      read_attention_counters(together.at("flow_lm.transformer.layers.1.self_attn"));
  // Three text steps and two latents make five positions.
  EXPECT_EQ(counters.pos, 5u);
}

TEST_F(FlowLmStepTest, ABatchOfTwoFailsWhereTheLogitIsRead) {
  ModelState state;
  const Tensor x = tensor::test::random_tensor({2, 1, latent()}, 3);
  EXPECT_FALSE(flow_lm_step(lm_, 0.7f, -4.0f, x, no_text(), state, time_).ok());
}

TEST_F(FlowLmStepTest, ANegativeTemperatureFailsWithTheNoiseError) {
  ModelState state;
  // The noise is drawn after the transformer and the logit, so those must succeed for this message
  // to appear.
  auto result = flow_lm_step(lm_, -1.0f, -4.0f, input(1, 2), no_text(), state, time_);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(),
            "variation parameter is non-finite in (log)normal distribution");
}

}  // namespace
}  // namespace tovu::tts::model
