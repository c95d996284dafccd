// tts_synth --model DIR --voice FILE --text TEXT --out FILE.wav
//           [--temperature T] [--threads N]
// Speaks a text with a speech model folder and a voice file and writes the
// samples as a mono 16-bit WAV file; prints the frame and sample counts and
// the time per frame.
#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "pipeline/synth.h"
#include "pipeline/wav_writer.h"
#include "tensor/thread_pool.h"
#include "tts/generate_audio.h"
#include "tts/load_tts_model.h"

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

}  // namespace

int main(int argc, char** argv) {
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

  const auto start = std::chrono::steady_clock::now();
  auto samples = tovu::tts::generate_audio(*model, *options.text);
  const std::chrono::duration<double, std::milli> elapsed =
      std::chrono::steady_clock::now() - start;
  if (!samples) return fail(samples.error());
  const auto rate = static_cast<uint32_t>(model->sample_rate);
  if (auto written = tovu::pipeline::write_wav_mono16(options.out, rate, *samples); !written) {
    return fail(written.error());
  }
  const auto per_frame =
      static_cast<size_t>(std::lround(static_cast<double>(rate) / model->mimi.frame_rate));
  const size_t frames = per_frame == 0 ? 0 : samples->size() / per_frame;
  fmt::print("frames {}\nsamples {}\nms per frame {:.2f}\n", frames, samples->size(),
             frames == 0 ? 0.0 : elapsed.count() / static_cast<double>(frames));
  return 0;
}
