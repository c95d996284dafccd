// A whole dubbing job through run_pipeline, timed stage by stage: a made-up
// English talk (flite over the demo's picture and background) dubbed into
// Spanish with the tiny separation model (fixed shares of the mix), a tiny
// translation model that answers every line with the same sentence, and the
// speech network at the downloaded models' size with random 16-bit weights.
// The engines' own speed is measured in their own benchmarks.
// Usage: job_bench [talk seconds, default 600]

#include <fmt/format.h>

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
#include "talk.h"
#include "testing/temp_dir.h"
#include "tts/chunks.h"
#include "tts/generate_audio.h"
#include "tts/load_tts_model.h"
#include "tts/prepare_text.h"
#include "tts/reference_voice.h"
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
  explicit TypicalLengthModel(tts::model::TTSModel model) : model_(std::move(model)) {}

  void set_voice_state(tts::model::ModelState state) override {
    model_.voice_state = std::move(state);
  }
  Result<tts::model::ModelState> encode_reference_voice(const fs::path& recording) const override {
    return tts::encode_reference_voice(model_, recording);
  }
  Result<std::vector<float>> generate_audio(std::string_view text) override {
    if (!model_.voice_state) return error_from_message("no voice set");
    const tts::model::ModelState voice = *model_.voice_state;
    return tts::speak_chunks(tts::split_into_chunks(text, *model_.conditioner.tokenizer),
                             [&](std::string chunk) -> tts::FrameSource {
                               const uint64_t words = tts::count_words(tts::prepare_text(chunk));
                               auto frames = std::make_shared<tts::FrameSequence>(
                                   tts::start_chunk_generation(model_, std::move(chunk), voice));
                               if (auto* g = frames->generator()) {
                                 g->max_frames =
                                     std::min(g->max_frames, kTypicalFramesPerWord * words);
                               }
                               return [frames] { return frames->next(); };
                             });
  }
  uint32_t sample_rate() const override { return static_cast<uint32_t>(model_.sample_rate); }

 private:
  tts::model::TTSModel model_;
};

class TypicalLengthTts final : public pipeline::TtsEngine {
 public:
  Result<std::unique_ptr<pipeline::TtsModel>> load_tts_model(const fs::path& dir) override {
    TOVU_ASSIGN(tts::model::TTSModel model, tts::load_tts_model(dir));
    return std::unique_ptr<pipeline::TtsModel>(new TypicalLengthModel(std::move(model)));
  }
};

}  // namespace

int main(int argc, char** argv) {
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
  std::array<std::optional<Clock::time_point>, kStages> began;
  const auto start = Clock::now();
  auto progress = [&](pipeline::Stage stage, float) {
    auto& first = began[static_cast<size_t>(stage)];
    if (!first) first = Clock::now();
    return true;
  };
  fmt::print(
      "dubbing on {} CPUs; speech clips end at {} frames ({:.1f} s) per word, as random "
      "weights never signal the end of speech\n",
      platform::available_cpus(), kTypicalFramesPerWord, kTypicalFramesPerWord * kFrameSeconds);
  const pipeline::PipelineResult result =
      must(pipeline::run_pipeline(input, dir.path() / "talk_dubbed_es.mp4", dir.path() / "work",
                                  job.paths, job.options, progress, engines));
  const auto end = Clock::now();

  const double total = std::chrono::duration<double>(end - start).count();
  fmt::print("{:.1f} s of video, {} lines, {} words\n", result.video_seconds, result.utterances,
             result.words);
  for (size_t s = 0; s < kStages; ++s) {
    if (!began[s]) continue;
    auto next = end;
    for (size_t t = s + 1; t < kStages; ++t) {
      if (began[t]) {
        next = *began[t];
        break;
      }
    }
    const double took = std::chrono::duration<double>(next - *began[s]).count();
    fmt::print("  {:<12} {:8.1f} s  {:5.1f} %\n",
               pipeline::stage_name(static_cast<pipeline::Stage>(s)), took, 100.0 * took / total);
  }
  fmt::print("whole job {:.1f} s: real-time factor {:.2f} ({:.2f}x real time)\n", total,
             total / result.video_seconds, result.video_seconds / total);
  return 0;
}
