#include "pipeline/pipeline.h"

#include <fmt/format.h>

#include <system_error>

#include "common/text.h"
#include "pipeline/atomic_file.h"
#include "pipeline/clip_path.h"
#include "pipeline/ffmpeg.h"
#include "pipeline/fit.h"
#include "pipeline/mix.h"
#include "pipeline/srt.h"
#include "pipeline/synth.h"
#include "pipeline/transcribe_utterances.h"
#include "pipeline/wav_reader.h"
#include "pipeline/wav_writer.h"

namespace tovu::pipeline {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kMixRate = 44100;

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

Error cancelled() { return error_from_message("cancelled"); }

// Asks the caller whether to go on; a stop becomes the run's "cancelled" error.
Status<> report(ProgressFn& progress, Stage stage, float fraction) {
  if (!progress(stage, fraction)) return cancelled();
  return {};
}

// ffmpeg writes into the part name; only a finished output takes the real name.
Status<> extract_audio_to(const fs::path& ffmpeg, const fs::path& input, const fs::path& output,
                          uint32_t rate, uint32_t channels) {
  TOVU_TRY(extract_audio(ffmpeg, input, part_path(output), rate, channels));
  return commit_part_file(output);
}

uint64_t count_words(const std::vector<Utterance>& utterances) {
  uint64_t words = 0;
  for (const auto& u : utterances) {
    bool in_word = false;
    for (size_t pos = 0; pos < u.text.size();) {
      bool space = is_white_space(next_code_point(u.text, pos));
      if (!space && !in_word) ++words;
      in_word = !space;
    }
  }
  return words;
}

class Run {
 public:
  Run(const fs::path& input, const fs::path& output, const fs::path& work,
      const ResourcePaths& resources, const PipelineOptions& options, ProgressFn progress,
      const Engines& engines)
      : input_(input),
        output_(output),
        work_(work),
        res_(resources),
        opt_(options),
        progress_(std::move(progress)),
        engines_(engines) {}

  Result<PipelineResult> go() {
    std::error_code ec;
    fs::create_directories(work_, ec);
    if (ec) return wrap_io_error(ec.value());

    TOVU_TRY(report(progress_, Stage::Demux, 0.0f));
    if (!present(file("audio.wav"))) {
      TOVU_TRY(extract_audio_to(res_.ffmpeg, input_, file("audio.wav"), kMixRate, 2));
    }
    TOVU_TRY(report(progress_, Stage::Demux, 1.0f));

    TOVU_TRY(separate());
    TOVU_TRY(transcribe());
    TOVU_TRY(translate());
    TOVU_TRY(synthesize());
    TOVU_TRY(mix());
    TOVU_TRY(remux());

    result_.out_path = output_;
    result_.utterances = utterances_.size();
    return std::move(result_);
  }

 private:
  fs::path file(std::string_view name) const { return work_ / std::string(name); }
  std::string lang_file(std::string_view prefix, std::string_view suffix) const {
    return fmt::format("{}{}{}", prefix, opt_.target_lang, suffix);
  }

  Status<> separate() {
    const fs::path vocals = file("vocals.wav"), bed_path = file("bed.wav");
    if (!(present(vocals) && present(bed_path))) {
      TOVU_TRY(report(progress_, Stage::Separate, 0.0f));
      TOVU_ASSIGN(auto stems,
                  engines_.separation.separate(file("audio.wav"), res_.stems_model, progress_));
      if (!stems) return cancelled();
      std::optional<StereoBuffer> bed;
      for (auto& stem : *stems) {
        if (stem.name == "vocals") {
          StereoBuffer v{std::move(stem.left), std::move(stem.right), kMixRate};
          TOVU_TRY(write_wav_stereo16(vocals, v));
        } else if (!bed) {
          bed = StereoBuffer{std::move(stem.left), std::move(stem.right), kMixRate};
        } else {
          size_t n = std::min(bed->left.size(), stem.left.size());
          for (size_t i = 0; i < n; ++i) bed->left[i] += stem.left[i];
          n = std::min(bed->right.size(), stem.right.size());
          for (size_t i = 0; i < n; ++i) bed->right[i] += stem.right[i];
        }
      }
      if (!bed) return error_from_message("no non-vocal stems");
      TOVU_TRY(write_wav_stereo16(bed_path, *bed));
    }
    return report(progress_, Stage::Separate, 1.0f);
  }

  Status<> transcribe() {
    const fs::path json = file("utterances.json");
    if (present(json)) {
      TOVU_ASSIGN(utterances_, read_utterances_file(json));
    } else {
      TOVU_TRY(report(progress_, Stage::Transcribe, 0.0f));
      const fs::path mono = file("vocals_mono16k.wav");
      if (!present(mono))
        TOVU_TRY(extract_audio_to(res_.ffmpeg, file("vocals.wav"), mono, 16000, 1));
      TOVU_ASSIGN(utterances_, transcribe_utterances(res_.asr_dll, res_.asr_model, mono));
      TOVU_TRY(write_file_atomic(json, utterances_json(utterances_)));
    }
    if (utterances_.empty()) return error_from_message("no speech found in the input");
    result_.words = count_words(utterances_);
    return report(progress_, Stage::Transcribe, 1.0f);
  }

  Status<> translate() {
    const fs::path path = file(lang_file("translations_", ".json"));
    if (present(path)) {
      TOVU_ASSIGN(translations_, read_translations_file(path));
    } else {
      TOVU_TRY(report(progress_, Stage::Translate, 0.0f));
      TOVU_ASSIGN(auto session,
                  engines_.translation.open(res_.llm_dir, res_.llm_model, opt_.gpu ? -1 : 0));
      std::vector<std::string> texts;
      texts.reserve(utterances_.size());
      for (const auto& u : utterances_) texts.push_back(u.text);
      // A stop inside translation keeps what was translated; the stage end below
      // asks the callback again.
      TOVU_ASSIGN(translations_, session->translate(opt_.target_lang, texts, progress_));
      TOVU_TRY(write_file_atomic(path, translations_json(translations_)));
    }
    // A slot list shorter than the utterances (a run stopped inside translation)
    // counts the missing slots as empty: those lines are spoken untranslated.
    for (size_t i = 0; i < utterances_.size(); ++i) {
      if (i >= translations_.size() || !translations_[i]) result_.kept_original.push_back(i);
    }
    result_.srt_original = file("subs_original.srt");
    result_.srt_translated = file(lang_file("subs_", ".srt"));
    TOVU_TRY(write_srt(utterances_, Translations(utterances_.size()), result_.srt_original));
    TOVU_TRY(write_srt(utterances_, translations_, result_.srt_translated));
    return report(progress_, Stage::Translate, 1.0f);
  }

  Status<> synthesize() {
    TOVU_TRY(report(progress_, Stage::Synthesize, 0.0f));
    TOVU_ASSIGN(std::string folder,
                tts_model_missing_error(tts_language_dir(opt_.target_lang, res_.tts_root),
                                        opt_.target_lang));
    std::vector<size_t> missing;
    for (size_t i = 0; i < utterances_.size(); ++i) {
      if (!present(utterance_clip_path(work_, opt_.target_lang, i))) missing.push_back(i);
    }
    if (!missing.empty()) {
      TOVU_ASSIGN(auto model, engines_.tts.load_tts_model(res_.tts_root / folder));
      std::optional<tts::model::ModelState> voice;
      if (opt_.voice.kind == VoiceSource::kVoiceState) {
        TOVU_TRY(load_voice_state(voice, opt_.voice.path));
      } else {
        auto encode = [&](const fs::path& p) { return model->encode_reference_voice(p); };
        TOVU_TRY(load_reference_voice(encode, voice, opt_.voice.path));
      }
      model->set_voice_state(std::move(*voice));
      size_t written = 0;
      for (size_t i : missing) {
        const std::string& text =
            i < translations_.size() && translations_[i] ? *translations_[i] : utterances_[i].text;
        TOVU_ASSIGN(auto samples, model->generate_audio(text));
        TOVU_TRY(write_clip_wav(utterance_clip_path(work_, opt_.target_lang, i), samples));
        ++written;
        TOVU_TRY(report(progress_, Stage::Synthesize,
                        static_cast<float>(written) / static_cast<float>(missing.size())));
      }
    }
    return report(progress_, Stage::Synthesize, 1.0f);
  }

  Status<> mix() {
    TOVU_TRY(report(progress_, Stage::Mix, 0.0f));
    TOVU_ASSIGN(StereoBuffer bed, read_wav_f32(file("bed.wav")));
    result_.video_seconds =
        static_cast<double>(bed.frames()) / static_cast<double>(bed.sample_rate);
    std::vector<double> durations;
    durations.reserve(utterances_.size());
    for (size_t i = 0; i < utterances_.size(); ++i) {
      TOVU_ASSIGN(double d, clip_duration(work_, opt_.target_lang, i));
      durations.push_back(d);
    }
    auto fits = fit_segment_ratio(utterances_, durations, result_.video_seconds);
    std::vector<ClipPlacement> placements;
    placements.reserve(utterances_.size());
    for (size_t i = 0; i < utterances_.size(); ++i) {
      if (fits[i].clamped) result_.overflows.push_back(i);
      fs::path clip = utterance_clip_path(work_, opt_.target_lang, i);
      if (fits[i].ratio > 1.0) {
        fs::path fitted = work_ / fmt::format("utt_{}_{:03}_fit.wav", opt_.target_lang, i);
        TOVU_TRY(change_tempo(res_.ffmpeg, clip, part_path(fitted), fits[i].ratio));
        TOVU_TRY(commit_part_file(fitted));
        clip = fitted;
      }
      TOVU_ASSIGN(StereoBuffer wav, read_wav_f32(clip));
      placements.push_back(ClipPlacement{
          resample_linear(wav.left, wav.sample_rate, bed.sample_rate), utterances_[i].start, 1.0f});
    }
    overlay_clips(bed, placements);
    TOVU_TRY(write_wav_stereo16(dubbed(), bed));
    return report(progress_, Stage::Mix, 1.0f);
  }

  fs::path dubbed() const { return file(lang_file("dubbed_", ".wav")); }

  Status<> remux() {
    TOVU_TRY(report(progress_, Stage::Remux, 0.0f));
    const fs::path part = part_path(output_);
    if (is_video_path(input_)) {
      TOVU_TRY(remux_video(res_.ffmpeg, input_, dubbed(), part));
    } else if (std::string ext = lower_extension(output_); ext.empty() || ext == "wav") {
      std::error_code ec;
      fs::copy_file(dubbed(), part, fs::copy_options::overwrite_existing, ec);
      if (ec) return wrap_io_error(ec.value());
    } else {
      // An audio output named .mp3, .m4a, ... gets its own format, not WAV bytes.
      TOVU_TRY(run_ffmpeg(res_.ffmpeg, {"-i", ffmpeg_path_arg(dubbed()), ffmpeg_path_arg(part)}));
    }
    TOVU_TRY(commit_part_file(output_));
    return report(progress_, Stage::Remux, 1.0f);
  }

  const fs::path& input_;
  const fs::path& output_;
  const fs::path& work_;
  const ResourcePaths& res_;
  const PipelineOptions& opt_;
  ProgressFn progress_;
  const Engines& engines_;

  std::vector<Utterance> utterances_;
  Translations translations_;
  PipelineResult result_;
};

}  // namespace

Result<PipelineResult> run_pipeline(const fs::path& input, const fs::path& output,
                                    const fs::path& work_dir, const ResourcePaths& resources,
                                    const PipelineOptions& options, ProgressFn progress,
                                    const Engines& engines) {
  return Run(input, output, work_dir, resources, options, std::move(progress), engines).go();
}

}  // namespace tovu::pipeline
