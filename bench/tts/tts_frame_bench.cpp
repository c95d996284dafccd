// One whole frame of speech at the realistic model size with 16-bit weights:
// the flow language model's step (transformer, end-of-speech logit, noise,
// flow network), the latent's denormalisation and projection, and the codec's
// decode step, on 1 and 2 threads. Printed beside the time to stream, in the
// same run, every weight a frame reads once from memory (the bound for a
// one-position step), and beside real time: a frame holds 80 ms of audio.
//
// The flow state holds a 125-position voice prompt and 20 text positions,
// and the codec state a few frames, before frames are timed.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "tensor/elementwise.h"
#include "tensor/linalg.h"
#include "tensor/thread_pool.h"
#include "tensor/views.h"
#include "tts/model/testing/test_model.h"
#include "tts/model/tts_model.h"
#include "weight_stream.h"

namespace {

using tovu::tensor::DType;
using tovu::tensor::Tensor;
using namespace tovu::tts::model;
using Clock = std::chrono::steady_clock;

constexpr size_t kPrompt = 125, kText = 20, kWarmFrames = 4, kFrames = 8;
constexpr int kRounds = 7;
constexpr double kFrameMs = 80.0;

template <typename R>
auto must(R&& r) {
  if (!r) {
    if constexpr (requires { r.error().chain_text(); }) {
      fmt::print(stderr, "tts_frame_bench: {}\n", r.error().chain_text());
    } else {
      fmt::print(stderr, "tts_frame_bench: {}\n", r.error().message());
    }
    std::exit(1);
  }
  return std::forward<R>(r).value();
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The stored weights one frame reads, for the flow language model (all but
// the text embedding, the speaker projection and the time embedders, which
// run once per chunk) and for the codec's decoding half.
struct FrameWeights {
  std::vector<const Tensor*> flow;
  std::vector<const Tensor*> codec;
};

FrameWeights frame_weights(const WeightScope& root) {
  const std::vector<std::string> flow = {"flow_lm.flow_net.",     "flow_lm.transformer.",
                                         "flow_lm.input_linear.", "flow_lm.out_norm.",
                                         "flow_lm.out_eos.",      "flow_lm.emb_"};
  const std::vector<std::string> codec = {"mimi.decoder.", "mimi.decoder_transformer.",
                                          "mimi.quantizer.", "mimi.upsample."};
  auto any_prefix = [](const std::string& name, const std::vector<std::string>& prefixes) {
    return std::any_of(prefixes.begin(), prefixes.end(),
                       [&](const std::string& p) { return name.starts_with(p); });
  };
  FrameWeights out;
  for (const auto& [name, t] : root.table->tensors) {
    if (name.starts_with("flow_lm.flow_net.time_embed.")) continue;
    if (any_prefix(name, flow)) out.flow.push_back(&t);
    if (any_prefix(name, codec)) out.codec.push_back(&t);
  }
  return out;
}

size_t total_bytes(const std::vector<const Tensor*>& weights) {
  size_t bytes = 0;
  for (const Tensor* w : weights) bytes += tovu::bench::tensor_bytes(*w);
  return bytes;
}

struct Generation {
  const TTSModel& model;
  Tensor time;
  Tensor no_text;
  Tensor projection;
};

struct FrameTimes {
  double flow_ms = 0;
  double codec_ms = 0;
};

// One frame from `next`, which becomes the frame's latent.
FrameTimes frame(const Generation& g, Tensor& next, ModelState& flow, ModelState& codec,
                 uint64_t k) {
  const FlowLM& lm = g.model.flow_lm;
  const auto start = Clock::now();
  FlowLmStepResult step = must(
      flow_lm_step(lm, g.model.temperature, g.model.eos_threshold, next, g.no_text, flow, g.time));
  const double flow_ms = ms_since(start);
  const auto codec_start = Clock::now();
  const Tensor x =
      must(tovu::tensor::add(must(tovu::tensor::mul(step.latent, lm.emb_std)), lm.emb_mean));
  const Tensor codec_in =
      must(tovu::tensor::unsqueeze(must(tovu::tensor::linear(x, g.projection)), 2));
  must(mimi_decode_step(g.model.mimi, codec_in, codec, k));
  const double codec_ms = ms_since(codec_start);
  next = must(tovu::tensor::unsqueeze(step.latent, 1));
  return {flow_ms, codec_ms};
}

void run(DType dtype) {
  const Config config = testing::test_model_config(testing::TestModelSize::Realistic);
  const WeightScope root = testing::test_model_scope(config, 1, dtype);
  const FrameWeights parts = frame_weights(root);
  std::vector<const Tensor*> weights = parts.flow;
  weights.insert(weights.end(), parts.codec.begin(), parts.codec.end());
  const size_t weight_bytes = total_bytes(weights);
  const TTSModel model = must(build_tts_model(config, LookupTableConditioner{}, root));

  const FlowLM& lm = model.flow_lm;
  auto embed = [&](size_t i, float t) {
    return must(time_embed_forward(lm.flow_net.time_embed[i],
                                   must(tovu::tensor::from_vector(std::vector<float>{t}, {1}))));
  };
  const Tensor time =
      must(tovu::tensor::affine(must(tovu::tensor::add(embed(0, 0.0f), embed(1, 1.0f))), 0.5, 0));
  const Tensor& proj = model.mimi.output_proj;
  const Generation g{model, time, must(tovu::tensor::zeros({1, 0, model.d_model})),
                     must(tovu::tensor::reshape(proj, {proj.dim(0), proj.dim(1)}))};

  // The voice prompt and the text, then a few frames into the codec.
  ModelState flow_ready, codec_ready;
  const Tensor prompt = must(tovu::tensor::affine(
      must(tovu::tensor::zeros({1, kPrompt + kText, model.d_model})), 1.0, 0.1));
  must(streaming_transformer_forward(lm.transformer, prompt, flow_ready));
  Tensor next = must(tovu::tensor::reshape(lm.bos_emb, {1, 1, model.latent_dim}));
  for (uint64_t k = 0; k < kWarmFrames; ++k) frame(g, next, flow_ready, codec_ready, k);

  fmt::print("\n{} weights: {:.0f} MB read per frame ({:.0f} MB flow-LM, {:.0f} MB codec)\n",
             tovu::tensor::dtype_name(dtype), weight_bytes / 1e6, total_bytes(parts.flow) / 1e6,
             total_bytes(parts.codec) / 1e6);
  for (size_t threads : {1, 2}) {
    tovu::tensor::set_thread_count(threads);
    std::vector<double> bound, flow_bound, codec_bound, whole, flow_part, codec_part;
    for (int round = -1; round < kRounds; ++round) {
      // Round -1 warms caches, page tables and threads and is not counted.
      const double b = tovu::bench::stream_weights_seconds(weights) * 1e3;
      const double fb = tovu::bench::stream_weights_seconds(parts.flow) * 1e3;
      const double cb = tovu::bench::stream_weights_seconds(parts.codec) * 1e3;
      // Each round continues from the same prepared states (copies share the
      // caches and write the same slots each time).
      ModelState flow = flow_ready, codec = codec_ready;
      Tensor latent = next;
      for (uint64_t k = kWarmFrames; k < kWarmFrames + kFrames; ++k) {
        const FrameTimes t = frame(g, latent, flow, codec, k);
        if (round < 0) continue;
        whole.push_back(t.flow_ms + t.codec_ms);
        flow_part.push_back(t.flow_ms);
        codec_part.push_back(t.codec_ms);
      }
      if (round < 0) continue;
      bound.push_back(b);
      flow_bound.push_back(fb);
      codec_bound.push_back(cb);
    }
    const double b = median(bound), f = median(whole);
    fmt::print("  {} thread{}:\n", threads, threads == 1 ? "" : "s");
    fmt::print("    streaming the weights once  {:7.2f} ms  ({:.1f} GB/s)\n", b,
               weight_bytes / b / 1e6);
    fmt::print(
        "    one whole frame             {:7.2f} ms  ({:.2f}x the bound, {:.1f}x faster "
        "than real time)\n",
        f, f / b, kFrameMs / f);
    const double fs = median(flow_part), cs = median(codec_part);
    const double fb = median(flow_bound), cb = median(codec_bound);
    fmt::print("      flow-LM step              {:7.2f} ms  ({:.2f}x its weights' {:.2f} ms)\n", fs,
               fs / fb, fb);
    fmt::print("      codec decode step         {:7.2f} ms  ({:.2f}x its weights' {:.2f} ms)\n", cs,
               cs / cb, cb);
  }
}

}  // namespace

int main() {
  fmt::print(
      "one frame of speech at the realistic size ({} ms of audio); medians over {} rounds of {} "
      "frames\n",
      kFrameMs, kRounds, kFrames);
  for (DType dtype : {DType::BF16, DType::F16}) run(dtype);
  return 0;
}
