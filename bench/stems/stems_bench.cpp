// Throughput of decoding and resampling to 44.1 kHz (one thread) beside
// ffmpeg's own decode-and-resample of the same files, and the separation run's
// own overhead (everything but the network's inference) per minute of audio.
// Usage: stems_bench [seconds of audio, default 600]

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.h"
#include "stems/decode_audio.h"
#include "stems/resampler.h"
#include "stems/segment_run.h"
#include "stems/separator.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace tovu;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Keeps the shortest of `runs` timings, since other work on the machine can only lengthen a run.
// The huge starting value gives way to the first measurement, so `runs` must be at least 1.
template <typename F>
double best_of(int runs, F&& f) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    f();
    best = std::min(best, seconds_since(start));
  }
  return best;
}

// Puts the shared flags ahead of the caller's arguments, so the thread limit applies to the input
// that follows as well as to the filters. Failing to start and a non-zero exit both end the
// benchmark.
void run_ffmpeg(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"-y",       "-v", "error",           "-nostdin",
                                  "-threads", "1",  "-filter_threads", "1"};
  all.insert(all.end(), args.begin(), args.end());
  auto r = platform::run_process("ffmpeg", all);
  if (!r || r->exit_code != 0) {
    fmt::print(stderr, "ffmpeg failed: {}\n", r ? r->standard_error : "cannot start");
    std::exit(1);
  }
}

void bench_decoding(const fs::path& dir, int seconds) {
  // The doubled braces outlive this formatting as a plain pair, a slot for each file's sample
  // rate: with 600 seconds the string ends in "s={}:d=600", which a 48000 Hz file later turns into
  // "s=48000:d=600".
  std::string source = fmt::format(
      "aevalsrc=0.2*sin(440*2*PI*t)+0.05*random(0)|0.2*sin(554*2*PI*t)+0.05*random(1):s={{}}:d={}",
      seconds);
  struct Input {
    std::string name;
    int rate;
    std::vector<std::string> codec;
  };
  Input inputs[] = {
      {"wav-s16-44k.wav", 44100, {"-c:a", "pcm_s16le"}},
      {"wav-s16-48k.wav", 48000, {"-c:a", "pcm_s16le"}},
      {"flac-48k.flac", 48000, {"-c:a", "flac"}},
      {"mp3-48k.mp3", 48000, {"-c:a", "libmp3lame", "-b:a", "192k"}},
      {"aac-48k.m4a", 48000, {"-c:a", "aac", "-b:a", "192k"}},
      {"vorbis-48k.ogg", 48000, {"-c:a", "libvorbis"}},
      {"wav-s16-22k.wav", 22050, {"-c:a", "pcm_s16le"}},
  };
  fmt::print(
      "Decoding to 44.1 kHz stereo f32, {} s of audio, one thread (x = seconds of audio "
      "per second)\n",
      seconds);
  fmt::print("{:<18} {:>10} {:>16} {:>18}\n", "file", "ours", "ffmpeg default", "ffmpeg 128 taps");
  for (const Input& in : inputs) {
    fs::path file = dir / in.name;
    std::vector<std::string> make = {"-f", "lavfi", "-i",
                                     fmt::format(fmt::runtime(source), in.rate)};
    make.insert(make.end(), in.codec.begin(), in.codec.end());
    make.push_back(file.string());
    run_ffmpeg(make);

    double ours = best_of(3, [&] {
      auto audio = stems::decode_audio_file(file);
      if (!audio) {
        fmt::print(stderr, "{}: {}\n", in.name, audio.error().chain_text());
        std::exit(1);
      }
    });
    auto ffmpeg_with = [&](const std::string& filter) {
      // Each timing includes starting the ffmpeg process; the null output discards the samples, so
      // no file writing is counted.
      return best_of(3, [&] {
        run_ffmpeg({"-i", file.string(), "-af", filter, "-c:a", "pcm_f32le", "-f", "null", "-"});
      });
    };
    double ff_default = ffmpeg_with("aresample=44100");
    double ff_matched = ffmpeg_with("aresample=44100:filter_size=128:phase_shift=7:cutoff=0.95");
    fmt::print("{:<18} {:>9.0f}x {:>15.0f}x {:>17.0f}x\n", in.name, seconds / ours,
               seconds / ff_default, seconds / ff_matched);
  }

  std::vector<float> channel(static_cast<size_t>(seconds) * 48000);
  // 0.0576 radians a sample at 48,000 samples a second is a tone of about 440 Hz.
  for (size_t i = 0; i < channel.size(); ++i) channel[i] = 0.2f * std::sin(0.0576f * float(i));
  double resample = best_of(3, [&] { (void)stems::resample_channel(channel, 48000); });
  fmt::print("resample_channel alone, 48 kHz -> 44.1 kHz: {:.0f}x per channel\n\n",
             seconds / resample);
}

// Finds the overhead by subtraction: the whole separation is timed, then the bare network on an
// equal number of segments. The separator is opened once, before both timings, so loading the
// model counts in neither.
void bench_separation(int seconds) {
  auto separator = stems::open_separator({TOVU_STEMS_MODEL}, false);
  if (!separator) {
    fmt::print(stderr, "{}\n", separator.error().chain_text());
    std::exit(1);
  }
  stems::StereoAudio audio;
  audio.left.resize(static_cast<size_t>(seconds) * 44100);
  for (size_t i = 0; i < audio.left.size(); ++i) audio.left[i] = 0.1f * std::sin(0.05f * float(i));
  audio.right = audio.left;
  // Rounds up, so a last partial hop counts as a segment: one sample more than ten hops gives
  // eleven.
  size_t segments = (audio.left.size() + stems::kHopSamples - 1) / stems::kHopSamples;

  double whole = best_of(3, [&] {
    auto stems = stems::separate_stems(*separator, audio, [](int, double) { return true; });
    if (!stems) std::exit(1);
  });
  // The network runs alone, on as many segments.
  std::vector<float> segment(2 * stems::kSegmentSamples, 0.1f);
  double inference = best_of(3, [&] {
    for (size_t m = 0; m < segments; ++m) {
      if (!stems::run_segment(separator->sessions[0], segment.data())) std::exit(1);
    }
  });
  double minutes = seconds / 60.0;
  fmt::print("Separation run, {} s of audio, {} segments, 4-stem gain model\n", seconds, segments);
  fmt::print("whole run {:.3f} s, network runs alone {:.3f} s\n", whole, inference);
  // With 300 s of audio, a whole run of 2.0 s and 1.9 s of inference, this is 1000 * 0.1 / 5 = 20
  // ms per minute. The difference carries the noise of both measurements.
  fmt::print("overhead: {:.1f} ms per minute of audio\n", 1000.0 * (whole - inference) / minutes);
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 600;
  // atoi gives 0 for text that is not a number, so such an argument ends here too.
  if (seconds <= 0) return 2;
  testing::TempDir dir;
  bench_decoding(dir.path(), seconds);
  // Separation is capped at 300 s, so the default of 600 s holds for decoding alone.
  bench_separation(std::min(seconds, 300));
  return 0;
}
