// A whole dubbing job through run_pipeline, timed stage by stage: a made-up
// English talk (flite over the demo's picture and background) dubbed into
// Spanish with the tiny separation model (fixed shares of the mix), a tiny
// translation model that answers every line with the same sentence, and the
// speech network at the downloaded models' size with random 16-bit weights.
// Beside each stage's wall time it prints the processor time the stage used
// (the process and its ffmpeg children) and so how many cores it kept busy,
// and for Synthesize where the time went. The engines' own speed is measured
// in their own benchmarks.
// Usage: job_bench [talk seconds, default 600]

#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "job_resources.h"
#include "must.h"
#include "pipeline/llm_translation.h"
#include "pipeline/pipeline.h"
#include "pipeline/stage_names.h"
#include "pipeline/stem_separation.h"
#include "platform/cpus.h"
#include "platform/heap_reuse.h"
#include "talk.h"
#include "testing/temp_dir.h"
#include "tts/chunks.h"
#include "tts/generate_audio.h"
#include "tts/load_tts_model.h"
#include "tts/prepare_text.h"
#include "tts/reference_voice.h"
#include "tts/speak_lines.h"
#include "tts/words.h"

namespace {

namespace fs = std::filesystem;
using namespace tovu;
using Clock = std::chrono::steady_clock;

// Random weights never signal the end of speech, so a clip would run to its
// frame limit, about three times as long as speech; the clips end here at the
// typical length instead.
constexpr uint64_t kTypicalFramesPerWord = 5;
constexpr double kFrameSeconds = 0.08;

using bench::must;

// The speech network as the pipeline's driver runs it, each chunk ending at
// the typical length of its words.
class TypicalLengthModel final : public pipeline::TtsModel {
 public:
  TypicalLengthModel(tts::model::TTSModel model, tts::SpeakLinesTimes& times)
      : model_(std::move(model)), times_(times) {}

  void set_voice_state(tts::model::ModelState state) override {
    model_.voice_state = std::move(state);
  }
  Result<tts::model::ModelState> encode_reference_voice(const fs::path& recording) const override {
    return tts::encode_reference_voice(model_, recording);
  }
  Result<std::vector<float>> generate_audio(std::string_view text) override {
    if (!model_.voice_state) return error_from_message("no voice set");
    return tts::speak_chunks(
        tts::split_into_chunks(text, *model_.conditioner.tokenizer),
        [&](std::string chunk) -> tts::FrameSource {
          auto frames = std::make_shared<tts::FrameSequence>(start_chunk(std::move(chunk)));
          return [frames] { return frames->next(); };
        });
  }
  Status<> generate_clips(std::span<const std::string> texts, const ClipSink& done) override {
    tts::SpeakLinesOptions options;
    options.start_chunk = [this](std::string chunk) { return start_chunk(std::move(chunk)); };
    options.times = &times_;
    return tts::speak_lines(model_, texts, done, options);
  }
  uint32_t sample_rate() const override { return static_cast<uint32_t>(model_.sample_rate); }

 private:
  tts::FrameSequence start_chunk(std::string chunk) const {
    const uint64_t words = tts::count_words(tts::prepare_text(chunk));
    tts::FrameSequence frames =
        tts::start_chunk_generation(model_, std::move(chunk), *model_.voice_state);
    if (auto* g = frames.generator()) {
      g->max_frames = std::min(g->max_frames, kTypicalFramesPerWord * words);
    }
    return frames;
  }

  tts::model::TTSModel model_;
  tts::SpeakLinesTimes& times_;
};

class TypicalLengthTts final : public pipeline::TtsEngine {
 public:
  Result<std::unique_ptr<pipeline::TtsModel>> load_tts_model(const fs::path& dir) override {
    TOVU_ASSIGN(tts::model::TTSModel model, tts::load_tts_model(dir));
    return std::unique_ptr<pipeline::TtsModel>(new TypicalLengthModel(std::move(model), times));
  }

  tts::SpeakLinesTimes times;
};

// A moment of the run: wall-clock time and the processor time used so far by
// the process and by its finished children (ffmpeg).
struct Mark {
  Clock::time_point wall;
  double cpu = 0.0;

  double wall_since(const Mark& earlier) const {
    return std::chrono::duration<double>(wall - earlier.wall).count();
  }
  double cpu_since(const Mark& earlier) const { return cpu - earlier.cpu; }
};

double cpu_seconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

Mark mark() { return {Clock::now(), cpu_seconds(RUSAGE_SELF) + cpu_seconds(RUSAGE_CHILDREN)}; }

// How the speech synthesis spent the stage: rounds of flow steps, decoding
// and text preparation side by side, and the rest (loading the model,
// writing clips, starting lines); idle is the share of the cores' time the
// stage left unused.
void print_synthesis(const tts::SpeakLinesTimes& t, double stage_seconds, double cpu,
                     unsigned cpus) {
  if (t.rounds == 0) return;
  fmt::print(
      "    {} frames, {} chunks prepared, in {} rounds: {:.1f} lines per flow step, {:.2f} ms "
      "per frame\n",
      t.frames, t.chunks, t.rounds, static_cast<double>(t.flow_steps) / t.rounds,
      1e3 * stage_seconds / t.frames);
  fmt::print(
      "    side by side in the rounds ({:.1f} s): flow steps {:.1f} s, codec {:.1f} s, text "
      "preparation {:.1f} s\n",
      t.round_seconds, t.flow_seconds, t.decode_seconds, t.prepare_seconds);
  fmt::print(
      "    between rounds {:.1f} s; outside the driver (model, voice) {:.1f} s; cores idle "
      "{:.0f} %\n",
      t.total_seconds - t.round_seconds, stage_seconds - t.total_seconds,
      100.0 * (1.0 - cpu / (stage_seconds * cpus)));
}

}  // namespace

int main(int argc, char** argv) {
  // As the programs run the job.
  tovu::platform::keep_freed_memory_for_reuse();
  const double talk_seconds = argc > 1 ? std::atof(argv[1]) : 600.0;
  testing::TempDir dir;
  const fs::path speech = dir.path() / "talk.wav", input = dir.path() / "talk.mp4";
  fmt::print("making a {:.0f} s talk and the models in {}\n", talk_seconds, dir.path().string());
  must(bench::speak_talk(speech, talk_seconds, 1.0));
  must(bench::make_talk_video(speech, input));

  const bench::JobResources job = must(bench::make_job_resources(
      dir.path(), {" Hola", " a todos,", " gracias", " por ver", " esta breve", " demostración."},
      {tts::model::testing::TestModelSize::Realistic, tensor::DType::BF16}));

  pipeline::OnnxStemSeparation separation;
  pipeline::LlmTranslationEngine translation;
  TypicalLengthTts speech_synthesis;
  const pipeline::Engines engines{separation, translation, speech_synthesis};

  // Each stage runs from its first report to the next stage's first report.
  constexpr size_t kStages = 7;
  std::array<std::optional<Mark>, kStages> began;
  const Mark start = mark();
  auto progress = [&](pipeline::Stage stage, float) {
    auto& first = began[static_cast<size_t>(stage)];
    if (!first) first = mark();
    return true;
  };
  fmt::print(
      "dubbing on {} CPUs; speech clips end at {} frames ({:.1f} s) per word, as random "
      "weights never signal the end of speech\n",
      platform::available_cpus(), kTypicalFramesPerWord, kTypicalFramesPerWord * kFrameSeconds);
  const pipeline::PipelineResult result =
      must(pipeline::run_pipeline(input, dir.path() / "talk_dubbed_es.mp4", dir.path() / "work",
                                  job.paths, job.options, progress, engines));
  const Mark end = mark();

  const double total = end.wall_since(start);
  const unsigned cpus = platform::available_cpus();
  fmt::print("{:.1f} s of video, {} lines, {} words\n", result.video_seconds, result.utterances,
             result.words);
  fmt::print("  {:<12} {:>8}  {:>7}  {:>9}  {:>10}\n", "stage", "wall", "share", "CPU time",
             "cores busy");
  for (size_t s = 0; s < kStages; ++s) {
    if (!began[s]) continue;
    Mark next = end;
    for (size_t t = s + 1; t < kStages; ++t) {
      if (began[t]) {
        next = *began[t];
        break;
      }
    }
    const double took = next.wall_since(*began[s]), cpu = next.cpu_since(*began[s]);
    fmt::print("  {:<12} {:8.1f} s  {:5.1f} %  {:7.1f} s  {:10.1f}\n",
               pipeline::stage_name(static_cast<pipeline::Stage>(s)), took, 100.0 * took / total,
               cpu, cpu / took);
    if (static_cast<pipeline::Stage>(s) == pipeline::Stage::Synthesize) {
      print_synthesis(speech_synthesis.times, took, cpu, cpus);
    }
  }
  fmt::print("whole job {:.1f} s: real-time factor {:.2f} ({:.2f}x real time)\n", total,
             total / result.video_seconds, result.video_seconds / total);
  return 0;
}
