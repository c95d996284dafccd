// tts_synth --model DIR --voice FILE --text TEXT --out FILE.wav
//           [--temperature T] [--threads N]
// Speaks a text with a speech model folder and a voice file and writes the
// samples as a mono 16-bit WAV file; prints the frame and sample counts and
// the time per frame, then, measured after the text, the time to stream the
// weights a frame reads once from memory, the two halves of a frame timed
// alone, the time to prepare the text as one chunk, and how much faster than
// real time the text was spoken.
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/synth.h"
#include "pipeline/wav_writer.h"
#include "platform/heap_reuse.h"
#include "tensor/safetensors.h"
#include "tensor/thread_pool.h"
#include "tensor/views.h"
#include "tts/generate_audio.h"
#include "tts/load_tts_model.h"
#include "weight_stream.h"

namespace {

struct Options {
  std::filesystem::path model;
  std::filesystem::path voice;
  std::optional<std::string> text;
  std::filesystem::path out;
  std::optional<float> temperature;
  std::optional<size_t> threads;
};

int usage() {
  fmt::print(stderr,
             "usage: tts_synth --model DIR --voice FILE --text TEXT --out FILE.wav "
             "[--temperature T] [--threads N]\n");
  return 2;
}

// A whole-text number, or nothing.
template <typename T>
std::optional<T> parse_number(const std::string& text) {
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || errno != 0 || !std::isfinite(value)) return std::nullopt;
  return static_cast<T>(value);
}

bool parse_option(std::string_view name, const std::string& value, Options& options) {
  if (name == "--model") {
    options.model = value;
  } else if (name == "--voice") {
    options.voice = value;
  } else if (name == "--text") {
    options.text = value;
  } else if (name == "--out") {
    options.out = value;
  } else if (name == "--temperature") {
    options.temperature = parse_number<float>(value);
    return options.temperature && *options.temperature >= 0.0f;
  } else if (name == "--threads") {
    const std::optional<double> n = parse_number<double>(value);
    if (!n || *n < 1 || *n != std::floor(*n)) return false;
    options.threads = static_cast<size_t>(*n);
  } else {
    return false;
  }
  return true;
}

int fail(const tovu::Error& error) {
  fmt::print(stderr, "tts_synth: {}\n", error.chain_text());
  return 1;
}

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// Frames of the text's start whose halves are timed one at a time.
constexpr uint64_t kHalfFrames = 16;
constexpr int kStreamRounds = 5;

struct HalfTimes {
  double prepare_ms = 0;
  double flow_ms = 0;
  double codec_ms = 0;
};

// The time to prepare the text as one chunk, and the median time of each
// half over its first frames, run one after the other.
tovu::Status<> time_halves(const tovu::tts::model::TTSModel& model, const std::string& text,
                           HalfTimes& times) {
  const auto prepare_start = Clock::now();
  tovu::tts::FrameSequence sequence =
      tovu::tts::start_chunk_generation(model, text, *model.voice_state);
  times.prepare_ms = ms_since(prepare_start);
  tovu::tts::FrameGenerator* g = sequence.generator();
  if (g == nullptr) return std::move(sequence.next()).error();
  std::vector<double> flow, codec;
  for (uint64_t k = 0; k < std::min(kHalfFrames, g->max_frames); ++k) {
    auto start = Clock::now();
    TOVU_ASSIGN(const auto step,
                tovu::tensor::wrap_tensor_result(tovu::tts::run_flow_step(*g, g->next_latent)));
    flow.push_back(ms_since(start));
    start = Clock::now();
    TOVU_TRY(tovu::tensor::wrap_tensor_result(tovu::tts::decode_frame(*g, step.latent, k)));
    codec.push_back(ms_since(start));
    TOVU_ASSIGN(g->next_latent,
                tovu::tensor::wrap_tensor_result(tovu::tensor::unsqueeze(step.latent, 1)));
  }
  times.flow_ms = median(flow);
  times.codec_ms = median(codec);
  return {};
}

// The median time to stream once the weights a frame reads.
tovu::Result<double> stream_bound_ms(const std::filesystem::path& model) {
  TOVU_ASSIGN(
      const tovu::tensor::TensorMap tensors,
      tovu::tensor::wrap_tensor_result(tovu::tensor::map_safetensors(model / "model.safetensors")));
  const std::vector<const tovu::tensor::Tensor*> weights =
      tovu::bench::frame_weights(tensors).all();
  std::vector<double> rounds;
  // The first round pages the mapping in and is not counted.
  for (int round = -1; round < kStreamRounds; ++round) {
    const double ms = tovu::bench::stream_weights_seconds(weights) * 1e3;
    if (round >= 0) rounds.push_back(ms);
  }
  return median(rounds);
}

}  // namespace

int main(int argc, char** argv) {
  tovu::platform::keep_freed_memory_for_reuse();
  Options options;
  if (argc % 2 != 1) return usage();
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!parse_option(argv[i], argv[i + 1], options)) return usage();
  }
  if (options.model.empty() || options.voice.empty() || !options.text || options.out.empty()) {
    return usage();
  }
  if (options.threads) tovu::tensor::set_thread_count(*options.threads);

  auto model = tovu::tts::load_tts_model(options.model);
  if (!model) return fail(model.error());
  if (options.temperature) model->temperature = *options.temperature;
  if (auto voice = tovu::pipeline::load_voice_state(model->voice_state, options.voice); !voice) {
    return fail(voice.error());
  }

  const auto start = Clock::now();
  auto samples = tovu::tts::generate_audio(*model, *options.text);
  const double elapsed_ms = ms_since(start);
  if (!samples) return fail(samples.error());
  const auto rate = static_cast<uint32_t>(model->sample_rate);
  if (auto written = tovu::pipeline::write_wav_mono16(options.out, rate, *samples); !written) {
    return fail(written.error());
  }
  const auto per_frame =
      static_cast<size_t>(std::lround(static_cast<double>(rate) / model->mimi.frame_rate));
  const size_t frames = per_frame == 0 ? 0 : samples->size() / per_frame;
  const double frame_ms = frames == 0 ? 0.0 : elapsed_ms / static_cast<double>(frames);
  fmt::print("frames {}\nsamples {}\nms per frame {:.2f}\n", frames, samples->size(), frame_ms);

  HalfTimes halves;
  if (auto timed = time_halves(*model, *options.text, halves); !timed) {
    return fail(timed.error());
  }
  auto bound = stream_bound_ms(options.model);
  if (!bound) return fail(bound.error());
  const double audio_ms = 1e3 * static_cast<double>(samples->size()) / rate;
  fmt::print("streaming the weights once {:.2f} ms\nframe / bound {:.2f}\n", *bound,
             frame_ms / *bound);
  fmt::print("flow-LM step alone {:.2f} ms\ncodec decode step alone {:.2f} ms\n", halves.flow_ms,
             halves.codec_ms);
  fmt::print("preparing the text as one chunk {:.2f} ms\n", halves.prepare_ms);
  fmt::print("faster than real time {:.2f}x\n", audio_ms / elapsed_ms);
  return 0;
}
