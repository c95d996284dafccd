// One codec decode step (one latent frame → 1920 samples at 24 kHz) at the
// realistic size of the model's config.yaml, with random weights stored as
// f32 and as bf16, on 1 and 2 threads, beside the 80 ms of audio a frame
// holds. The step is also split into its parts, each beside its two bounds
// measured in the same run: its multiply-adds at this machine's peak FMA rate
// (a loop of independent multiply-adds on the same threads) and its weights
// read once from memory. The largest one-step convolution is timed through the
// general convolution for comparison.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>

#include "arithmetic.h"
#include "tensor/conv.h"
#include "tensor/conv_linear.h"
#include "tensor/thread_pool.h"
#include "tensor/views.h"
#include "tts/model/codec_test_model.h"
#include "tts/model/mimi.h"
#include "weight_stream.h"

namespace {

using tovu::bench::add_layer_cost;
using tovu::bench::PartCost;
using tovu::bench::peak_fma_flops;
using tovu::bench::transformer_cost;
using tovu::tensor::DType;
using tovu::tensor::Tensor;
using namespace tovu::tts::model;

constexpr int kFrames = 40;
constexpr int kRounds = 5;

template <typename R>
auto must(R&& r) {
  if (!r) {
    fmt::print(stderr, "codec_decode_bench: {}\n", r.error().message());
    std::exit(1);
  }
  return std::forward<R>(r).value();
}

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

MimiConfig realistic_config() {
  std::ifstream in(TOVU_CONFIG_YAML, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  auto config = deserialize_config(text.str());
  if (!config) {
    fmt::print(stderr, "codec_decode_bench: {}\n", config.error().text());
    std::exit(1);
  }
  return config->mimi;
}

// Milliseconds per frame over kFrames frames of a fresh state, after 10
// frames that fill the caches.
double decode_ms_per_frame(const Mimi& mimi, const std::vector<Tensor>& frames) {
  ModelState state;
  for (uint64_t f = 0; f < 10; ++f) must(mimi_decode_step(mimi, frames[f], state, f));
  auto start = Clock::now();
  for (uint64_t f = 10; f < 10 + kFrames; ++f) must(mimi_decode_step(mimi, frames[f], state, f));
  return ms_since(start) / kFrames;
}

struct Part {
  double ms = 0.0;
  PartCost cost;
};

// The same steps with each part timed: upsampling, transformer, every decoder
// layer by index.
std::map<std::string, Part> part_ms_per_frame(const Mimi& mimi, const std::vector<Tensor>& frames) {
  std::map<std::string, Part> parts;
  ModelState state;
  for (uint64_t f = 0; f < 10 + kFrames; ++f) {
    const bool counted = f >= 10;
    auto timed = [&](const std::string& part, auto run) {
      auto start = Clock::now();
      Tensor y = must(run());
      if (counted) parts[part].ms += ms_since(start) / kFrames;
      return y;
    };
    Tensor x = timed("upsample",
                     [&] { return streaming_convtr1d_forward(*mimi.upsample, frames[f], state); });
    if (f == 0) parts["transformer"].cost = transformer_cost(mimi.decoder_transformer, x.dim(2));
    x = timed("transformer", [&]() -> tovu::tensor::TensorResult<Tensor> {
      auto out = mimi_transformer_forward(mimi.decoder_transformer, x, state);
      if (!out) return out.error();
      return out->front();
    });
    for (size_t k = 0; k < mimi.decoder.layers.size(); ++k) {
      const std::string name = fmt::format("decoder.model.{:02}", k);
      const size_t in_steps = x.dim(2);
      x = timed(name, [&] { return mimi.decoder.layers[k]->forward(x, state, f); });
      if (f == 0) add_layer_cost(*mimi.decoder.layers[k], in_steps, x.dim(2), parts[name].cost);
    }
  }
  return parts;
}

// Milliseconds to read the weights once: the least of several reads.
double stream_ms(const std::vector<const Tensor*>& weights) {
  double best = 1e300;
  for (int round = 0; round < 7; ++round) {
    best = std::min(best, tovu::bench::stream_weights_seconds(weights) * 1000.0);
  }
  return best;
}

void print_parts(const std::map<std::string, Part>& parts, double peak) {
  fmt::print("  {:<20} {:>7} {:>8} {:>8} {:>10} {:>9}\n", "part", "ms", "GFLOP/s", "of peak",
             "weights MB", "x stream");
  double conv_ms = 0.0, conv_flops = 0.0;
  for (const auto& [name, part] : parts) {
    if (part.ms < 0.05) continue;
    const double gflops = part.cost.flops / part.ms / 1e6;
    double bytes = 0.0;
    for (const Tensor* w : part.cost.weights)
      bytes += static_cast<double>(tovu::bench::tensor_bytes(*w));
    const std::string stream = part.cost.weights.empty()
                                   ? ""
                                   : fmt::format("{:.2f}", part.ms / stream_ms(part.cost.weights));
    fmt::print("  {:<20} {:7.2f} {:8.1f} {:7.0f}% {:10.1f} {:>9}\n", name, part.ms, gflops,
               100.0 * gflops * 1e9 / peak, bytes / 1e6, stream);
    if (name.starts_with("decoder.")) {
      conv_ms += part.ms;
      conv_flops += part.cost.flops;
    }
  }
  fmt::print(
      "  decoder convolutions: {:.3f} GFLOP per frame in {:.2f} ms: {:.1f} GFLOP/s, {:.0f}% of "
      "peak\n",
      conv_flops / 1e9, conv_ms, conv_flops / conv_ms / 1e6,
      100.0 * conv_flops / conv_ms * 1e3 / peak);
}

}  // namespace

int main() {
  const MimiConfig config = realistic_config();
  const double frame_ms = 1000.0 / config.frame_rate;
  fmt::print(
      "codec decode step at the realistic size: decoder width {}, {} transformer layers of "
      "width {}; {} frames per round, median of {} rounds\n",
      config.seanet.n_filters << config.seanet.ratios.size(), config.transformer.num_layers,
      config.transformer.d_model, kFrames, kRounds);
  std::vector<Tensor> frames;
  for (int f = 0; f < 10 + kFrames; ++f) {
    tovu::tensor::TensorMap one;
    test::RandomWeights(one, 1000 + f, DType::F32)
        .add("x", {1, config.quantizer.output_dimension, 1}, 1.0f, 0.0f);
    frames.push_back(one.at("x"));
  }

  for (DType dtype : {DType::F32, DType::BF16}) {
    const Mimi mimi =
        must(build_codec(config, root_weight_scope(test::codec_weights(config, 1, dtype))));
    for (size_t threads : {1, 2}) {
      tovu::tensor::set_thread_count(threads);
      std::vector<double> times;
      decode_ms_per_frame(mimi, frames);  // warm-up
      for (int round = 0; round < kRounds; ++round)
        times.push_back(decode_ms_per_frame(mimi, frames));
      const double t = median(times);
      fmt::print(
          "\n{} weights, {} thread{}: {:.2f} ms per frame (best {:.2f}) for {:.0f} ms of "
          "audio: {:.1f}x real time\n",
          tovu::tensor::dtype_name(dtype), threads, threads == 1 ? "" : "s", t,
          *std::min_element(times.begin(), times.end()), frame_ms, frame_ms / t);
      const double peak = peak_fma_flops();
      fmt::print("  peak FMA rate on {} thread{}: {:.1f} GFLOP/s\n", threads,
                 threads == 1 ? "" : "s", peak / 1e9);
      print_parts(part_ms_per_frame(mimi, frames), peak);
    }
  }

  // The first decoder convolution for one output step (512 → 1024 channels,
  // kernel 7): the general convolution against the linear form.
  tovu::tensor::TensorMap w;
  test::RandomWeights(w, 5, DType::F32).add("w", {1024, 512, 7}, 0.05f, 0.0f);
  test::RandomWeights(w, 6, DType::F32).add("x", {1, 512, 7}, 1.0f, 0.0f);
  for (size_t threads : {1, 2}) {
    tovu::tensor::set_thread_count(threads);
    std::vector<double> general, matvec;
    for (int round = 0; round < 20; ++round) {
      auto start = Clock::now();
      must(tovu::tensor::conv1d(w.at("x"), w.at("w"), nullptr, 1, 1, 1));
      general.push_back(ms_since(start));
      start = Clock::now();
      must(tovu::tensor::conv1d_linear(w.at("x"), w.at("w"), nullptr, 1, 1));
      matvec.push_back(ms_since(start));
    }
    fmt::print(
        "\none step of a 512 → 1024, kernel 7 convolution, {} thread{}: general {:.2f} ms, "
        "matrix-vector {:.2f} ms\n",
        threads, threads == 1 ? "" : "s", median(general), median(matvec));
  }
  return 0;
}
