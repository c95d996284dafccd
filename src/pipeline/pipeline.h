#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "pipeline/engines.h"

namespace tovu::pipeline {

// The paths of every outside resource a run uses; the caller builds them.
struct ResourcePaths {
  std::filesystem::path ffmpeg;
  std::filesystem::path stems_model;
  std::filesystem::path asr_dll;
  std::filesystem::path asr_model;
  std::filesystem::path llm_dir;
  std::filesystem::path llm_model;
  std::filesystem::path tts_root;
};

struct VoiceSource {
  enum Kind : uint8_t { kVoiceState = 0, kReferenceAudio = 1 };
  // 0 is a stored voice state; any other value a reference recording.
  uint8_t kind = kVoiceState;
  std::filesystem::path path;
};

struct PipelineOptions {
  VoiceSource voice;
  // Used verbatim in work-file names, for the voice folder and for translation.
  std::string target_lang;
  bool gpu = false;
};

struct PipelineResult {
  std::vector<uint64_t> kept_original;
  std::vector<uint64_t> overflows;
  std::filesystem::path out_path;
  std::filesystem::path srt_original;
  std::filesystem::path srt_translated;
  uint64_t utterances = 0;
  uint64_t words = 0;
  double video_seconds = 0.0;
};

// The whole text of the error of a run whose input holds no recognisable speech.
inline constexpr std::string_view kNoSpeechFound = "no speech found in the input";

// Dubs `input` into `output` through the work folder, resuming from the work
// files an earlier run left there. A false answer of `progress` ends the run
// with the error "cancelled". The run keeps its own copy of `progress`, so a
// lambda can be passed in place; state the caller wants back belongs in what it
// captures by reference.
Result<PipelineResult> run_pipeline(const std::filesystem::path& input,
                                    const std::filesystem::path& output,
                                    const std::filesystem::path& work_dir,
                                    const ResourcePaths& resources, const PipelineOptions& options,
                                    ProgressFn progress, const Engines& engines);

// Whether `work_dir` holds a finished work file that a later run over it
// would reuse; unfinished part files do not count.
bool holds_reusable_work(const std::filesystem::path& work_dir);

}  // namespace tovu::pipeline
