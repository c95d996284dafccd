// Peak memory of each pipeline stage over long inputs: a minute of a made-up
// English talk padded with silence to 10, 60 and 120 minutes (or the lengths
// given), dubbed into Spanish with the tiny models. Each length runs in a
// process of its own; a stage's peak is the process's resident high-water
// mark from its first report to the next stage's, reset in between. ffmpeg's
// own memory (Demux, Remux, re-timing) is in its processes and not counted.
// Usage: stage_memory_bench [minutes ...]

#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "job_resources.h"
#include "must.h"
#include "pipeline/ffmpeg.h"
#include "pipeline/llm_translation.h"
#include "pipeline/pipeline.h"
#include "pipeline/speech_synthesis.h"
#include "pipeline/stage_names.h"
#include "pipeline/stem_separation.h"
#include "platform/heap_reuse.h"
#include "talk.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace tovu;

constexpr size_t kStages = 7;

using bench::must;

// A line of /proc/self/status in kB.
uint64_t status_kb(const std::string& key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(key + ":")) return std::stoull(line.substr(key.size() + 1));
  }
  return 0;
}

// Starts a new high-water mark from the present resident size.
void reset_high_water() { std::ofstream("/proc/self/clear_refs") << "5"; }

double gib(uint64_t kb) { return static_cast<double>(kb) / (1024.0 * 1024.0); }

void dub(double minutes) {
  testing::TempDir dir;
  const fs::path speech = dir.path() / "talk.wav", input = dir.path() / "long.wav";
  must(bench::speak_talk(speech, 60.0, 1.0));
  must(pipeline::run_ffmpeg(
      "ffmpeg", {"-i", speech.string(), "-af", fmt::format("apad=whole_dur={}", minutes * 60.0),
                 "-ar", "44100", "-ac", "2", input.string()}));

  const bench::JobResources job =
      must(bench::make_job_resources(dir.path(), {" Hola", " a todos."}, {}));

  pipeline::OnnxStemSeparation separation;
  pipeline::LlmTranslationEngine translation;
  pipeline::LirraTtsEngine speech_synthesis;
  const pipeline::Engines engines{separation, translation, speech_synthesis};

  std::array<std::optional<uint64_t>, kStages> peak_kb;
  std::optional<size_t> running;
  auto close_stage = [&] {
    if (running) peak_kb[*running] = status_kb("VmHWM");
  };
  auto progress = [&](pipeline::Stage stage, float) {
    const auto s = static_cast<size_t>(stage);
    if (running != s) {
      close_stage();
      running = s;
      reset_high_water();
    }
    return true;
  };
  const pipeline::PipelineResult result =
      must(pipeline::run_pipeline(input, dir.path() / "long_dubbed_es.wav", dir.path() / "work",
                                  job.paths, job.options, progress, engines));
  close_stage();

  fmt::print("{:.0f} min ({:.0f} s of audio, {} lines): peak resident memory per stage\n", minutes,
             result.video_seconds, result.utterances);
  for (size_t s = 0; s < kStages; ++s) {
    if (!peak_kb[s]) continue;
    fmt::print("  {:<12} {:6.2f} GiB\n", pipeline::stage_name(static_cast<pipeline::Stage>(s)),
               gib(*peak_kb[s]));
  }
}

}  // namespace

int main(int argc, char** argv) {
  // As the programs run the job.
  tovu::platform::keep_freed_memory_for_reuse();
  std::vector<double> lengths;
  for (int i = 1; i < argc; ++i) lengths.push_back(std::atof(argv[i]));
  if (lengths.empty()) lengths = {10, 60, 120};
  for (double minutes : lengths) {
    std::fflush(stdout);
    // A fresh process per length: nothing loaded or freed by one run counts in the next.
    pid_t child = fork();
    if (child < 0) return 1;
    if (child == 0) {
      dub(minutes);
      std::fflush(stdout);
      std::_Exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
  }
  return 0;
}
