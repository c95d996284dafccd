// Speech recognition of whole tracks through the engine library, as the
// Transcribe stage runs it: a made-up talk with silent pauses (as a
// separation leaves the vocals), the same talk with the demo's background
// under it (as the tiny fixed-share separation leaves them), and a long track
// of digital silence with one sentence a minute.
// Usage: recognition_bench [talk seconds, default 219] [silent track seconds,
//        default 3600] [engine library, default the one built here]

#include <fmt/format.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "audio/wav_reader.h"
#include "must.h"
#include "pipeline/speech_engine.h"
#include "pipeline/speech_words.h"
#include "platform/cpus.h"
#include "talk.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace tovu;
using Clock = std::chrono::steady_clock;

constexpr int32_t kRate = 16000;

using bench::must;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

std::vector<float> read_mono(const fs::path& wav) {
  return must(audio::read_wav_first_channel(wav)).samples;
}

void recognise(const fs::path& library, const std::string& name,
               const std::vector<float>& samples) {
  const auto start = Clock::now();
  auto api = must(pipeline::bind_speech_engine(library));
  auto model = must(pipeline::load_speech_model(api, "/usr/share/pocketsphinx/model/en-us"));
  const double load = seconds_since(start);
  const auto decoding = Clock::now();
  const std::string json = must(pipeline::transcribe_pcm_json(model, samples, kRate));
  const double took = seconds_since(decoding);
  const auto words = must(pipeline::parse_speech_json(json));
  const double audio = static_cast<double>(samples.size()) / kRate;
  fmt::print(
      "{:<44} {:8.1f} s audio  load {:5.2f} s  transcribe {:7.2f} s  {:6.1f}x real time"
      "  {:5} words  peak RSS {:6.0f} MiB\n",
      name, audio, load, took, audio / took, words.size(), peak_rss_mib());
}

}  // namespace

int main(int argc, char** argv) {
  const double talk_seconds = argc > 1 ? std::atof(argv[1]) : 219.0;
  const double silent_seconds = argc > 2 ? std::atof(argv[2]) : 3600.0;
  const fs::path library = argc > 3 ? fs::path(argv[3]) : fs::path(TOVU_PARAKEET_LIB);
  fmt::print("engine {}, {} CPUs allowed\n", library.string(), platform::available_cpus());

  testing::TempDir dir;
  const fs::path speech = dir.path() / "talk.wav", mixed = dir.path() / "mixed.wav";
  must(bench::speak_talk(speech, talk_seconds, 1.0));
  must(bench::mix_talk_background(speech, mixed, 0.3));
  const fs::path sentence = dir.path() / "sentence.wav";
  must(bench::speak_talk(sentence, 3.0, 0.0));

  recognise(library, "talk, silent pauses", read_mono(speech));
  recognise(library, "talk over the demo's background, x0.3", read_mono(mixed));
  std::vector<float> silent(static_cast<size_t>(silent_seconds * kRate), 0.0f);
  const std::vector<float> said = read_mono(sentence);
  for (size_t at = 0; at + said.size() <= silent.size(); at += 60 * kRate) {
    std::copy(said.begin(), said.end(), silent.begin() + static_cast<std::ptrdiff_t>(at));
  }
  recognise(library, "digital silence, a sentence each minute", silent);
  return 0;
}
