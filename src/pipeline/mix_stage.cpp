#include "pipeline/mix_stage.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <system_error>
#include <thread>

#include "audio/sample_rates.h"
#include "audio/wav_reader.h"
#include "common/atomic_file.h"
#include "common/text.h"
#include "pipeline/clip_path.h"
#include "pipeline/ffmpeg.h"
#include "pipeline/fit.h"
#include "pipeline/mix.h"
#include "pipeline/wav_writer.h"
#include "platform/cpus.h"

namespace tovu::pipeline {
namespace {

namespace fs = std::filesystem;

Status<> check_rate(uint32_t rate, const fs::path& file) {
  if (audio::is_supported_sample_rate(rate)) return {};
  return error_from_format("{}: unsupported sample rate {} Hz (from {} to {} Hz)",
                           utf8_lossy(file.string()), rate, audio::kLowestSampleRate,
                           audio::kHighestSampleRate);
}

// Reads a clip and brings it to the background's rate.
Result<std::vector<float>> load_clip(const fs::path& clip, uint32_t bed_rate) {
  TOVU_ASSIGN(audio::MonoBuffer wav, audio::read_wav_first_channel(clip));
  TOVU_TRY(check_rate(wav.sample_rate, clip));
  return resample_linear(wav.samples, wav.sample_rate, bed_rate);
}

// A clip of the track: read from its file when a block first reaches it and
// dropped once the blocks are past it, so only the clips around the current
// block are held.
struct TrackClip {
  fs::path file;
  size_t offset = 0;
  size_t length = 0;
  std::vector<float> samples;
  bool loaded = false;
};

constexpr size_t kBlockFrames = size_t{1} << 16;

// One pass over the background a block at a time: every clip that reaches
// into a block is added, in clip order, before `use` gets the block.
Status<> mix_blocks(audio::WavBlockReader bed, uint32_t rate, std::vector<TrackClip>& clips,
                    const std::function<Status<>(audio::StereoBuffer&)>& use) {
  const uint64_t frames = bed.format().frames();
  audio::StereoBuffer block;
  for (size_t first = 0; first < frames; first += block.frames()) {
    TOVU_TRY(bed.read(kBlockFrames, block));
    const size_t end = first + block.frames();
    for (TrackClip& clip : clips) {
      if (clip.offset >= end || clip.offset + clip.length <= first) continue;
      if (!clip.loaded) {
        TOVU_ASSIGN(clip.samples, load_clip(clip.file, rate));
        clip.loaded = true;
      }
      add_clip(block, first, clip.offset, clip.samples, 1.0f);
      if (clip.offset + clip.length <= end) std::vector<float>().swap(clip.samples);
    }
    TOVU_TRY(use(block));
  }
  for (TrackClip& clip : clips) clip.loaded = false;
  return {};
}

// Re-times every clip whose fit needs it into its fitted file, the ffmpeg
// runs side by side, as many as the process has cores. The failure of the
// first such clip in utterance order is the stage's.
Status<> fit_clips(const fs::path& ffmpeg, const fs::path& work, std::string_view lang,
                   const std::vector<SegmentFit>& fits, const std::vector<fs::path>& fitted) {
  std::vector<size_t> faster;
  for (size_t i = 0; i < fits.size(); ++i) {
    if (fits[i].ratio > 1.0) faster.push_back(i);
  }
  std::vector<Status<>> done(faster.size());
  std::atomic<size_t> next{0};
  auto run = [&] {
    for (size_t k; (k = next++) < faster.size();) {
      const size_t i = faster[k];
      done[k] = change_tempo(ffmpeg, utterance_clip_path(work, lang, i), part_path(fitted[i]),
                             fits[i].ratio);
      if (done[k]) done[k] = commit_part_file(fitted[i]);
    }
  };
  // The calling thread runs its share too, so the runs go on when no
  // helper can be started.
  std::vector<std::thread> helpers;
  const size_t most = std::min<size_t>(platform::available_cpus(), faster.size());
  for (size_t t = 1; t < most; ++t) {
    try {
      helpers.emplace_back(run);
    } catch (const std::system_error&) {
      break;
    }
  }
  run();
  for (std::thread& helper : helpers) helper.join();
  for (Status<>& status : done) TOVU_TRY(std::move(status));
  return {};
}

}  // namespace

Result<MixedTrack> mix_dubbed_track(const fs::path& ffmpeg, const fs::path& work,
                                    std::string_view lang, const std::vector<Utterance>& utterances,
                                    const fs::path& dubbed) {
  MixedTrack mixed;
  const fs::path bed_path = work / "bed.wav";
  TOVU_ASSIGN(audio::WavBlockReader bed, audio::WavBlockReader::open(bed_path));
  const audio::WavFormat format = bed.format();
  TOVU_TRY(check_rate(format.sample_rate, bed_path));
  mixed.video_seconds =
      static_cast<double>(format.frames()) / static_cast<double>(format.sample_rate);
  std::vector<double> durations;
  durations.reserve(utterances.size());
  for (size_t i = 0; i < utterances.size(); ++i) {
    TOVU_ASSIGN(double d, clip_duration(work, lang, i));
    durations.push_back(d);
  }
  const auto fits = fit_segment_ratio(utterances, durations, mixed.video_seconds);
  std::vector<fs::path> files(utterances.size());
  for (size_t i = 0; i < utterances.size(); ++i) {
    if (fits[i].clamped) mixed.overflows.push_back(i);
    files[i] = fits[i].ratio > 1.0 ? work / fmt::format("utt_{}_{:03}_fit.wav", lang, i)
                                   : utterance_clip_path(work, lang, i);
  }
  TOVU_TRY(fit_clips(ffmpeg, work, lang, fits, files));
  // Every clip is read once here, so a bad one fails the stage before anything is written.
  std::vector<TrackClip> clips(utterances.size());
  for (size_t i = 0; i < utterances.size(); ++i) {
    const fs::path& clip = files[i];
    TOVU_ASSIGN(std::vector<float> samples, load_clip(clip, format.sample_rate));
    clips[i].file = clip;
    clips[i].offset = clip_offset(utterances[i].start, format.sample_rate);
    clips[i].length = samples.size();
  }

  // The peak limit scales the whole track by one factor: a first pass finds
  // the peak, a second mixes again and writes.
  float peak = 0.0f;
  TOVU_TRY(mix_blocks(std::move(bed), format.sample_rate, clips, [&](audio::StereoBuffer& block) {
    peak = peak_of(block, peak);
    return Status<>{};
  }));
  TOVU_ASSIGN(audio::WavBlockReader again, audio::WavBlockReader::open(bed_path));
  const std::optional<float> factor = peak_limit(peak);
  TOVU_ASSIGN(WavStreamWriter out,
              WavStreamWriter::create(dubbed, format.sample_rate, 2, format.frames()));
  TOVU_TRY(mix_blocks(std::move(again), format.sample_rate, clips, [&](audio::StereoBuffer& block) {
    if (factor) scale(block, *factor);
    std::span<const float> channels[] = {block.left, block.right};
    return out.write(channels);
  }));
  TOVU_TRY(out.commit());
  return mixed;
}

}  // namespace tovu::pipeline
