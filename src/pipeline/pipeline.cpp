#include "pipeline/pipeline.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "common/atomic_file.h"
#include "common/text.h"
#include "pipeline/clip_path.h"
#include "pipeline/ffmpeg.h"
#include "pipeline/mix_stage.h"
#include "pipeline/srt.h"
#include "pipeline/stem_files.h"
#include "pipeline/synth.h"
#include "pipeline/transcribe_utterances.h"
#include "platform/process.h"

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

// The language code names work files and the voice folder: anything but a
// plain name could reach outside the work folder.
bool is_plain_language_code(std::string_view code) {
  if (code.empty()) return false;
  return std::all_of(code.begin(), code.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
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
        caller_progress_(std::move(progress)),
        engines_(engines) {}

  Result<PipelineResult> go() {
    if (!is_plain_language_code(opt_.target_lang)) {
      return error_from_format("invalid target language {}",
                               debug_quoted(utf8_lossy(opt_.target_lang)));
    }
    std::error_code ec;
    fs::create_directories(work_, ec);
    if (ec) return wrap_io_error(ec.value());
    // A run killed during Remux left its unfinished output beside the real one.
    remove_recorded_part_file(output_part_record());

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
      StemFiles files(vocals, bed_path, kMixRate);
      TOVU_ASSIGN(bool finished, engines_.separation.separate(file("audio.wav"), res_.stems_model,
                                                              progress_, files));
      // The separator ignores the answer to its last report.
      if (!finished || stopped_) return cancelled();
      TOVU_TRY(files.commit());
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
    if (utterances_.empty()) return error_from_message(std::string(kNoSpeechFound));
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
      std::vector<std::string> texts;
      for (size_t i : missing) {
        texts.push_back(i < translations_.size() && translations_[i] ? *translations_[i]
                                                                     : utterances_[i].text);
      }
      // Clips may come in any order; each is written as it comes.
      size_t written = 0;
      TOVU_TRY(model->generate_clips(texts, [&](size_t k, std::vector<float> samples) -> Status<> {
        TOVU_TRY(write_clip_wav(utterance_clip_path(work_, opt_.target_lang, missing[k]), samples));
        ++written;
        return report(progress_, Stage::Synthesize,
                      static_cast<float>(written) / static_cast<float>(missing.size()));
      }));
    }
    return report(progress_, Stage::Synthesize, 1.0f);
  }

  Status<> mix() {
    TOVU_TRY(report(progress_, Stage::Mix, 0.0f));
    TOVU_ASSIGN(MixedTrack mixed,
                mix_dubbed_track(res_.ffmpeg, work_, opt_.target_lang, utterances_, dubbed()));
    result_.overflows = std::move(mixed.overflows);
    result_.video_seconds = mixed.video_seconds;
    return report(progress_, Stage::Mix, 1.0f);
  }

  fs::path dubbed() const { return file(lang_file("dubbed_", ".wav")); }
  // Names the output's temporary file while it exists.
  fs::path output_part_record() const { return file("output_part.txt"); }

  Status<> remux() {
    TOVU_TRY(report(progress_, Stage::Remux, 0.0f));
    TOVU_ASSIGN(UniquePartFile part, UniquePartFile::create(output_, output_part_record()));
    Status<> written = write_output(part.path());
    if (!written) return naming_the_output(std::move(written).error(), part.path());
    TOVU_TRY(part.commit());
    return report(progress_, Stage::Remux, 1.0f);
  }

  Status<> write_output(const fs::path& part) const {
    if (is_video_path(input_)) return remux_video(res_.ffmpeg, input_, dubbed(), part);
    const std::string ext = lower_extension(output_);
    if (ext.empty() || ext == "wav") return copy_bytes(dubbed(), part);
    // An audio output named .mp3, .m4a, ... gets its own format, not WAV bytes.
    Status<> encoded =
        run_ffmpeg(res_.ffmpeg, {"-i", ffmpeg_path_arg(dubbed()), ffmpeg_path_arg(part)});
    if (encoded) return {};
    // An extension ffmpeg has no format or encoder for gets the track as it
    // is, rather than failing the run after all its work.
    TOVU_ASSIGN(bool writable, ffmpeg_can_write(ext));
    if (!writable) return copy_bytes(dubbed(), part);
    return encoded;
  }

  // Whether ffmpeg writes a moment of silence in the format of `ext` (into the
  // work folder); ffmpeg failing to start at all is no answer.
  Result<bool> ffmpeg_can_write(const std::string& ext) const {
    const fs::path probe = file("format-check." + ext);
    auto ran = platform::run_process(
        res_.ffmpeg, {"-y", "-v", "error", "-f", "lavfi", "-i", "anullsrc=r=44100:cl=stereo", "-t",
                      "0.1", ffmpeg_path_arg(probe)});
    std::error_code ec;
    fs::remove(probe, ec);
    if (!ran) return wrap_io_error(ran.error());
    return ran->exit_code == 0;
  }

  static Status<> copy_bytes(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (ec) return wrap_io_error(ec.value());
    return {};
  }

  // The user asked for the output's name; the temporary one means nothing to them.
  Error naming_the_output(const Error& error, const fs::path& part) const {
    const std::string from = part.string(), to = output_.string();
    std::vector<std::string> chain = error.chain();
    for (std::string& text : chain) {
      for (size_t at = text.find(from); at != std::string::npos;
           at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    }
    Error renamed(chain.back());
    for (size_t i = chain.size() - 1; i-- > 0;)
      renamed = error_with_context(chain[i], std::move(renamed));
    return renamed;
  }

  const fs::path& input_;
  const fs::path& output_;
  const fs::path& work_;
  const ResourcePaths& res_;
  const PipelineOptions& opt_;
  ProgressFn caller_progress_;
  const Engines& engines_;
  // What the stages and engines report through: the caller is still asked
  // after a stop (the stage end after a stop inside translation), but once
  // it has answered false every answer is false, so one stop ends the run
  // even where a report's answer is otherwise ignored.
  bool stopped_ = false;
  ProgressFn progress_ = [this](Stage stage, float fraction) {
    if (!caller_progress_(stage, fraction)) stopped_ = true;
    return !stopped_;
  };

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

bool holds_reusable_work(const fs::path& work_dir) {
  std::error_code ec;
  for (fs::directory_iterator it(work_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!is_part_path(it->path())) return true;
  }
  return false;
}

}  // namespace tovu::pipeline
