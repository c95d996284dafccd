#include "pipeline/mix_stage.h"

#include <fmt/format.h>

#include "audio/sample_rates.h"
#include "audio/wav_reader.h"
#include "common/atomic_file.h"
#include "common/text.h"
#include "pipeline/clip_path.h"
#include "pipeline/ffmpeg.h"
#include "pipeline/fit.h"
#include "pipeline/mix.h"
#include "pipeline/wav_writer.h"

namespace tovu::pipeline {
namespace {

namespace fs = std::filesystem;

Status<> check_rate(uint32_t rate, const fs::path& file) {
  if (audio::is_supported_sample_rate(rate)) return {};
  return error_from_format("{}: unsupported sample rate {} Hz (from {} to {} Hz)",
                           utf8_lossy(file.string()), rate, audio::kLowestSampleRate,
                           audio::kHighestSampleRate);
}

}  // namespace

Result<MixedTrack> mix_dubbed_track(const fs::path& ffmpeg, const fs::path& work,
                                    std::string_view lang, const std::vector<Utterance>& utterances,
                                    const fs::path& dubbed) {
  MixedTrack mixed;
  const fs::path bed_path = work / "bed.wav";
  TOVU_ASSIGN(audio::StereoBuffer bed, audio::read_wav_f32(bed_path));
  TOVU_TRY(check_rate(bed.sample_rate, bed_path));
  mixed.video_seconds = static_cast<double>(bed.frames()) / static_cast<double>(bed.sample_rate);
  std::vector<double> durations;
  durations.reserve(utterances.size());
  for (size_t i = 0; i < utterances.size(); ++i) {
    TOVU_ASSIGN(double d, clip_duration(work, lang, i));
    durations.push_back(d);
  }
  const auto fits = fit_segment_ratio(utterances, durations, mixed.video_seconds);
  std::vector<ClipPlacement> placements;
  placements.reserve(utterances.size());
  for (size_t i = 0; i < utterances.size(); ++i) {
    if (fits[i].clamped) mixed.overflows.push_back(i);
    fs::path clip = utterance_clip_path(work, lang, i);
    if (fits[i].ratio > 1.0) {
      fs::path fitted = work / fmt::format("utt_{}_{:03}_fit.wav", lang, i);
      TOVU_TRY(change_tempo(ffmpeg, clip, part_path(fitted), fits[i].ratio));
      TOVU_TRY(commit_part_file(fitted));
      clip = fitted;
    }
    TOVU_ASSIGN(audio::MonoBuffer wav, audio::read_wav_first_channel(clip));
    TOVU_TRY(check_rate(wav.sample_rate, clip));
    placements.push_back(ClipPlacement{
        resample_linear(wav.samples, wav.sample_rate, bed.sample_rate), utterances[i].start, 1.0f});
  }
  overlay_clips(bed, placements);
  TOVU_TRY(write_wav_stereo16(dubbed, bed));
  return mixed;
}

}  // namespace tovu::pipeline
