/*
 * Checks that generators stepped together yield exactly the values each yields alone. The expected
 * frames come first, from run_flow_step and decode_frame on one generator at a time; then new
 * generators with the same prompts and noise go through step_flow_lines and decode_lines on 1 and
 * on 8 threads. Both passes feed each latent back as the next input, so a difference in one frame
 * carries into the later ones.
 */
#include "tts/line_steps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "tensor/elementwise.h"
#include "tensor/thread_pool.h"
#include "tensor/views.h"
#include "tts/model/testing/test_model.h"
#include "tts/model/transformer.h"

namespace tovu::tts {
namespace {

using tensor::Tensor;

// EXPECT_TRUE records a failure without ending the test, so value() is called either way. The auto
// return type hands back a value of its own, not a reference into the temporary result.
template <typename R>
auto must(R&& r) {
  EXPECT_TRUE(r);
  return std::forward<R>(r).value();
}

std::vector<float> values(const Tensor& t) { return must(tensor::to_flat_vec<float>(t)); }

// The realistic model size with 16-bit weights, where products are split
// over threads and the codec's convolutions run on BLAS.
const model::TTSModel& realistic_model() {
  static const model::TTSModel m = [] {
    const model::Config config =
        model::testing::test_model_config(model::testing::TestModelSize::Realistic);
    const model::WeightScope root =
        model::testing::test_model_scope(config, 3, tensor::DType::BF16);
    return must(model::build_tts_model(config, model::LookupTableConditioner{}, root));
  }();
  return m;
}

// Line i's generator: a prompt of its own length and values in place of
// voice and text, and its own seeded noise.
std::unique_ptr<FrameGenerator> generator(const model::TTSModel& m, size_t i) {
  auto g = std::make_unique<FrameGenerator>();
  g->flow_lm = m.flow_lm;
  g->mimi = model::clone_mimi(m.mimi);
  g->time_conditioning = must(flow_time_conditioning(m));
  g->empty_text_embedding = must(tensor::zeros({1, 0, m.d_model}));
  g->temperature = 0.7f;
  g->eos_threshold = m.eos_threshold;
  g->max_frames = 100;
  g->next_latent = must(tensor::reshape(m.flow_lm.bos_emb, {1, 1, m.latent_dim}));
  g->noise = NoiseStream(i);
  const Tensor prompt =
      must(tensor::affine(must(tensor::zeros({1, 5 + 7 * i, m.d_model})), 1.0, 0.05 * (i + 1)));
  // Only the change to flow_state matters; the output is dropped. Each line then starts with a
  // different number of cached steps, so states mixed up between lines would show.
  must(model::streaming_transformer_forward(m.flow_lm.transformer, prompt, g->flow_state));
  return g;
}

struct Frame {
  std::vector<float> latent, samples;
  bool end_of_speech;
  // Compares the floats exactly, with no tolerance.
  bool operator==(const Frame&) const = default;
};

TEST(LineSteps, EachGeneratorStepsAsItDoesAloneOnAnyThreadCount) {
  const model::TTSModel& m = realistic_model();
  constexpr size_t kLines = 4, kFrames = 3;
  // Alone: the driver's own steps, one line at a time.
  std::vector<std::vector<Frame>> alone(kLines);
  for (size_t i = 0; i < kLines; ++i) {
    auto g = generator(m, i);
    for (uint64_t k = 0; k < kFrames; ++k) {
      const model::FlowLmStepResult step = must(run_flow_step(*g, g->next_latent));
      const Tensor frame = must(decode_frame(*g, step.latent, k));
      alone[i].push_back({values(step.latent), values(frame), step.end_of_speech});
      g->next_latent = must(tensor::unsqueeze(step.latent, 1));
    }
  }
  const size_t before = tensor::thread_count();
  for (size_t threads : {1, 8}) {
    SCOPED_TRACE(::testing::Message() << threads << " threads");
    tensor::set_thread_count(threads);
    std::vector<std::unique_ptr<FrameGenerator>> lines;
    std::vector<FrameGenerator*> all;
    for (size_t i = 0; i < kLines; ++i) {
      // Stepping changes a generator, so each thread count starts from new ones; `lines` owns them
      // and `all` holds plain pointers.
      lines.push_back(generator(m, i));
      all.push_back(lines.back().get());
    }
    for (uint64_t k = 0; k < kFrames; ++k) {
      // A line joins late and one leaves early, as lines do in a batch.
      std::vector<FrameGenerator*> stepped(all.begin() + (k == 0 ? 1 : 0),
                                           all.end() - (k == 2 ? 1 : 0));
      std::vector<Tensor> inputs;
      std::vector<uint64_t> own;
      for (FrameGenerator* g : stepped) {
        inputs.push_back(g->next_latent);
        own.push_back(g == all.front() ? k - 1 : k);
      }
      const auto steps = must(step_flow_lines(stepped, inputs));
      std::vector<Tensor> latents;
      for (const auto& s : steps) latents.push_back(s.latent);
      const auto frames = must(decode_lines(stepped, latents, own));
      for (size_t j = 0; j < stepped.size(); ++j) {
        const size_t i =
            static_cast<size_t>(std::find(all.begin(), all.end(), stepped[j]) - all.begin());
        EXPECT_TRUE((Frame{values(steps[j].latent), values(frames[j]), steps[j].end_of_speech} ==
                     alone[i][own[j]]))
            << "line " << i << ", frame " << own[j];
        stepped[j]->next_latent = must(tensor::unsqueeze(steps[j].latent, 1));
      }
    }
  }
  tensor::set_thread_count(before);
}

}  // namespace
}  // namespace tovu::tts
