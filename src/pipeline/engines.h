#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "pipeline/work_files.h"
#include "tts/model/model_state.h"

namespace tovu::pipeline {

// The seven stages of a run, in order; their index is what progress reports carry.
enum class Stage : uint8_t { Demux, Separate, Transcribe, Translate, Synthesize, Mix, Remux };

// Called with a stage and the fraction of it done (0 to 1); false stops the run.
using ProgressFn = std::function<bool(Stage, float)>;

// The narrow interfaces through which the pipeline reaches the engines that
// live in other areas. Each engine is brought up only inside the stage that
// needs it and released when that stage ends.

// Every stem's samples over the same run of frames.
struct StemBlock {
  std::span<const float> left;
  std::span<const float> right;
};

// Takes separated stems as their samples become final.
class StemSink {
 public:
  virtual ~StemSink() = default;
  // Once, before any block: the stems' names in order and the frames each has.
  virtual Status<> begin(const std::vector<std::string_view>& names, size_t frames) = 0;
  // The next frames of every stem, one entry per name.
  virtual Status<> write(std::span<const StemBlock> block) = 0;
};

class StemSeparation {
 public:
  virtual ~StemSeparation() = default;
  // Decodes `audio` to 44.1 kHz stereo, splits it with the model and hands
  // the stems to `sink` a block at a time. False means the progress callback
  // stopped the run before a segment.
  virtual Result<bool> separate(const std::filesystem::path& audio,
                                const std::filesystem::path& model, ProgressFn& progress,
                                StemSink& sink) = 0;
};

class TranslationSession {
 public:
  virtual ~TranslationSession() = default;
  // One slot per text in order; a stop through `progress` returns the slots
  // gathered so far, which may be fewer than the texts.
  virtual Result<Translations> translate(std::string_view target_lang,
                                         const std::vector<std::string>& texts,
                                         ProgressFn& progress) = 0;
};

class TranslationEngine {
 public:
  virtual ~TranslationEngine() = default;
  // Loads the engine libraries (kept for the process), the model with
  // `gpu_layers` layers offloaded, and a context over it.
  virtual Result<std::unique_ptr<TranslationSession>> open(const std::filesystem::path& engine_dir,
                                                           const std::filesystem::path& model,
                                                           int32_t gpu_layers) = 0;
};

// A loaded text-to-speech model with its current voice.
class TtsModel {
 public:
  virtual ~TtsModel() = default;
  // Replaces the voice every later generation speaks with.
  virtual void set_voice_state(tts::model::ModelState state) = 0;
  // The voice of a reference recording, without setting it.
  virtual Result<tts::model::ModelState> encode_reference_voice(
      const std::filesystem::path& recording) const = 0;
  // Mono samples at sample_rate().
  virtual Result<std::vector<float>> generate_audio(std::string_view text) = 0;
  virtual uint32_t sample_rate() const = 0;

  // Takes the samples of one text as it is done; its failure ends the call.
  using ClipSink = std::function<Status<>(size_t text, std::vector<float> samples)>;
  // The samples of every text, as generate_audio gives them, each handed to
  // `done` once it is complete. This one speaks the texts one after the
  // other, in order; a model that can speak several at once may finish them
  // in any order. The first failure ends the call.
  virtual Status<> generate_clips(std::span<const std::string> texts, const ClipSink& done) {
    for (size_t i = 0; i < texts.size(); ++i) {
      TOVU_ASSIGN(std::vector<float> samples, generate_audio(texts[i]));
      TOVU_TRY(done(i, std::move(samples)));
    }
    return {};
  }
};

class TtsEngine {
 public:
  virtual ~TtsEngine() = default;
  virtual Result<std::unique_ptr<TtsModel>> load_tts_model(
      const std::filesystem::path& model_dir) = 0;
};

struct Engines {
  StemSeparation& separation;
  TranslationEngine& translation;
  TtsEngine& tts;
};

}  // namespace tovu::pipeline
