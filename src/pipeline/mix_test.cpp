#include "pipeline/mix.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "audio/wav_reader.h"
#include "pipeline/clip_path.h"
#include "pipeline/mix_stage.h"
#include "pipeline/wav_writer.h"
#include "testing/read_file.h"
#include "testing/temp_dir.h"

namespace tovu::pipeline {
namespace {

namespace fs = std::filesystem;
using testing::read_file;

TEST(Resample, Lengths) {
  struct Case {
    size_t length;
    uint32_t from, to;
    size_t expected;
  };
  for (auto c : {Case{3, 24000, 44100, 5}, Case{44100, 44100, 24000, 24000},
                 Case{24000, 24000, 44100, 44099}, Case{1, 24000, 44100, 1},
                 Case{0, 24000, 44100, 0}, Case{7, 16000, 16000, 7}}) {
    std::vector<float> in(c.length, 0.5f);
    EXPECT_EQ(resample_linear(in, c.from, c.to).size(), c.expected) << c.length;
  }
  EXPECT_EQ(resample_linear({0.25f}, 24000, 44100), std::vector<float>{0.25f});
}

TEST(Resample, InterpolatesAndHoldsTheLastSample) {
  EXPECT_EQ(resample_linear({0.0f, 1.0f}, 1, 2), (std::vector<float>{0.0f, 0.5f, 1.0f, 1.0f}));
  EXPECT_EQ(resample_linear({0.0f, 1.0f, 2.0f, 3.0f}, 4, 3),
            (std::vector<float>{0.0f, 4.0f / 3, 8.0f / 3}));
}

TEST(Overlay, PlacesClipsAndDropsWhatFallsOutside) {
  audio::StereoBuffer bed{std::vector<float>(5, 0.1f), std::vector<float>(5, -0.1f), 10};
  overlay_clips(bed, {
                         {{0.2f, 0.2f}, -3.0, 1.0f},       // before the start: index 0
                         {{0.3f, 0.3f, 0.3f}, 0.4, 0.5f},  // from the last frame: one sample
                         {{0.1f}, 0.1, 1.0f},              // overlaps the first clip
                         {{}, 0.2, 1.0f},                  // no samples
                         {{0.5f}, 9.0, 1.0f},              // past the end
                         {{0.5f}, std::nan(""), 1.0f},     // NaN start: index 0
                     });
  using ::testing::FloatNear;
  using ::testing::Pointwise;
  EXPECT_THAT(bed.left, Pointwise(FloatNear(1e-6f), {0.8f, 0.4f, 0.1f, 0.1f, 0.25f}));
  EXPECT_THAT(bed.right, Pointwise(FloatNear(1e-6f), {0.6f, 0.2f, -0.1f, -0.1f, 0.05f}));
}

TEST(Overlay, ScalesAPeakAboveTheCeiling) {
  audio::StereoBuffer loud{{0.6f, std::nanf("")}, {-0.2f, 0.0f}, 10};
  overlay_clips(loud, {{{0.6f}, 0.0, 1.0f}});
  const float factor = 0.99f / 1.2f;
  EXPECT_EQ(loud.left[0], 1.2f * factor);
  EXPECT_EQ(loud.right[0], 0.4f * factor);
  EXPECT_TRUE(std::isnan(loud.left[1]));

  audio::StereoBuffer at_ceiling{{0.5f}, {0.0f}, 10};
  overlay_clips(at_ceiling, {{{0.49f}, 0.0, 1.0f}});
  ASSERT_EQ(at_ceiling.left[0], 0.99f);
  EXPECT_EQ(at_ceiling.right[0], 0.49f);
}

// The Mix stage on generated clips: clip lengths from their headers, the fit,
// ffmpeg's tempo change for the clips that need it, resampling to the bed's
// rate, the overlay and the dubbed track.
TEST(Overlay, FitAndMixRoundTrip) {
  testing::TempDir dir;
  const fs::path& work = dir.path();
  const uint32_t bed_rate = 44100, clip_rate = 24000;
  const float bed_level = 0.3f;
  audio::StereoBuffer bed{std::vector<float>(4 * bed_rate, bed_level),
                          std::vector<float>(4 * bed_rate, bed_level), bed_rate};
  ASSERT_TRUE(write_wav_stereo16(work / "bed.wav", bed));

  // The second line needs 1.76 and is clamped, the third needs 1.1.
  std::vector<Utterance> utterances = {{0.5, 1.3, "a"}, {2.0, 3.5, "b"}, {3.0, 4.0, "c"}};
  const double lengths[] = {0.8, 1.5, 1.1};
  for (size_t i = 0; i < utterances.size(); ++i) {
    std::vector<float> clip(static_cast<size_t>(lengths[i] * clip_rate));
    for (size_t k = 0; k < clip.size(); ++k) {
      clip[k] = 0.7f * std::cos(static_cast<float>(2 * M_PI * 300 * k / clip_rate));
    }
    ASSERT_TRUE(write_wav_mono16(utterance_clip_path(work, "es", i), clip_rate, clip));
  }

  auto mixed = mix_dubbed_track("ffmpeg", work, "es", utterances, work / "dubbed_es.wav");
  ASSERT_TRUE(mixed) << mixed.error().chain_text();
  EXPECT_EQ(mixed->video_seconds, 4.0);
  EXPECT_EQ(mixed->overflows, std::vector<uint64_t>{1});

  // The second line needed 1.76 and got 1.38, the third 1.1; the first kept its length.
  EXPECT_FALSE(fs::exists(work / "utt_es_000_fit.wav"));
  const double ratios[] = {1.0, 1.38, 1.1};
  for (size_t i : {1, 2}) {
    auto sped = audio::read_wav_format(work / fmt::format("utt_es_{:03}_fit.wav", i));
    ASSERT_TRUE(sped);
    EXPECT_NEAR(static_cast<double>(sped->frames()) / sped->sample_rate, lengths[i] / ratios[i],
                0.03)
        << i;
  }

  auto dubbed = audio::read_wav_f32(work / "dubbed_es.wav");
  ASSERT_TRUE(dubbed);
  ASSERT_EQ(dubbed->frames(), 4u * bed_rate);
  EXPECT_EQ(dubbed->left, dubbed->right);
  float peak = 0;
  for (float x : dubbed->left) peak = std::max(peak, std::fabs(x));
  EXPECT_LE(peak, 0.99f);
  EXPECT_GT(peak, 0.98f);  // the overlapping clips drove it past the ceiling

  // Where no clip sounds, the bed is all there is (scaled with the rest).
  const float scaled_bed = dubbed->left[0];
  EXPECT_NEAR(scaled_bed, bed_level * 0.99f / 1.7f, 0.02f);
  auto bed_only = [&](double from, double to) {
    for (size_t k = static_cast<size_t>(from * bed_rate); k < to * bed_rate; ++k) {
      if (std::fabs(dubbed->left[k] - scaled_bed) > 2.0f / 32768) return false;
    }
    return true;
  };
  auto sounds_at = [&](double t) {
    for (size_t k = static_cast<size_t>(t * bed_rate); k < (t + 0.005) * bed_rate; ++k) {
      if (std::fabs(dubbed->left[k] - scaled_bed) > 0.1f) return true;
    }
    return false;
  };
  EXPECT_TRUE(bed_only(0.0, 0.5));
  EXPECT_TRUE(sounds_at(0.5));
  EXPECT_TRUE(bed_only(1.31, 2.0));  // the first clip kept its 0.8 s
  EXPECT_TRUE(sounds_at(2.0));
  EXPECT_TRUE(sounds_at(3.0));
  EXPECT_TRUE(bed_only(3.0 + 1.1 / ratios[2] + 0.02, 4.0));
}

// The stage mixes the background a block at a time (re-reading each clip as
// the blocks reach it); its track is byte for byte what the whole-track
// overlay writes, for backgrounds shorter than a block, exactly one, one and a
// frame, and several and a bit, loud enough for the peak limit or not.
TEST(Overlay, TheStreamedMixIsTheWholeTrackMix) {
  constexpr size_t kBlock = 1 << 16;
  const struct {
    size_t bed_frames;
    float level;
  } cases[] = {{1000, 0.9f},
               {kBlock, 0.9f},
               {kBlock + 1, 0.9f},
               {3 * kBlock + 777, 0.9f},
               {3 * kBlock + 777, 0.2f},
               {5, 0.2f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} frames at level {}", c.bed_frames, c.level));
    testing::TempDir dir;
    const fs::path& work = dir.path();
    uint32_t state = 99;
    auto noise = [&](float level) {
      state = state * 1664525u + 1013904223u;
      return level * static_cast<float>(static_cast<int32_t>(state)) * 0x1p-31f;
    };
    audio::StereoBuffer bed{{}, {}, 44100};
    for (size_t k = 0; k < c.bed_frames; ++k) {
      bed.left.push_back(noise(c.level));
      bed.right.push_back(noise(c.level));
    }
    ASSERT_TRUE(write_wav_stereo16(work / "bed.wav", bed));
    // Clips before the start, across block edges, overlapping the next one
    // (re-timed by ffmpeg), at the last frame and past the end.
    const double seconds = static_cast<double>(c.bed_frames) / 44100;
    std::vector<Utterance> utterances = {{-1.0, 0.5, "a"},
                                         {seconds * 0.3, seconds * 0.5, "b"},
                                         {seconds * 0.3 + 0.4, seconds * 0.6, "c"},
                                         {(c.bed_frames - 1) / 44100.0, seconds, "d"},
                                         {seconds + 2.0, seconds + 3.0, "e"}};
    for (size_t i = 0; i < utterances.size(); ++i) {
      std::vector<float> clip(24000 + 3001 * i);
      for (float& x : clip) x = noise(c.level / 2);
      ASSERT_TRUE(write_wav_mono16(utterance_clip_path(work, "es", i), 24000, clip));
    }
    auto mixed = mix_dubbed_track("ffmpeg", work, "es", utterances, work / "dubbed_es.wav");
    ASSERT_TRUE(mixed) << mixed.error().chain_text();

    auto whole = audio::read_wav_f32(work / "bed.wav");
    ASSERT_TRUE(whole);
    std::vector<ClipPlacement> clips;
    for (size_t i = 0; i < utterances.size(); ++i) {
      fs::path fitted = work / fmt::format("utt_es_{:03}_fit.wav", i);
      auto clip = audio::read_wav_first_channel(
          fs::exists(fitted) ? fitted : utterance_clip_path(work, "es", i));
      ASSERT_TRUE(clip);
      clips.push_back(
          {resample_linear(clip->samples, clip->sample_rate, 44100), utterances[i].start, 1.0f});
    }
    overlay_clips(*whole, clips);
    ASSERT_TRUE(write_wav_stereo16(work / "whole.wav", *whole));
    EXPECT_TRUE(read_file(work / "dubbed_es.wav") == read_file(work / "whole.wav"));
  }
}

// A damaged header's sample rate would make resampling ask for any amount of
// memory; the stage refuses it instead.
TEST(Overlay, AbsurdSampleRatesAreRefused) {
  testing::TempDir dir;
  const fs::path& work = dir.path();
  const std::vector<Utterance> one = {{0.0, 1.0, "a"}};
  struct Case {
    uint32_t bed_rate;
    size_t bed_frames;
    uint32_t clip_rate;
    size_t clip_samples;
    std::string file;
  };
  const Case cases[] = {
      {4000000000u, 100, 8000, 24000, "bed.wav"},
      {44100, 3 * 44100, 1, 2, "utt_es_000.wav"},
      {44100, 3 * 44100, 3000000000u, 2400, "utt_es_000.wav"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    audio::StereoBuffer bed{std::vector<float>(c.bed_frames, 0.0f),
                            std::vector<float>(c.bed_frames, 0.0f), c.bed_rate};
    ASSERT_TRUE(write_wav_stereo16(work / "bed.wav", bed));
    ASSERT_TRUE(write_wav_mono16(utterance_clip_path(work, "es", 0), c.clip_rate,
                                 std::vector<float>(c.clip_samples, 0.1f)));
    auto mixed = mix_dubbed_track("ffmpeg", work, "es", one, work / "dubbed_es.wav");
    ASSERT_FALSE(mixed);
    const uint32_t rate = c.file == "bed.wav" ? c.bed_rate : c.clip_rate;
    EXPECT_EQ(mixed.error().chain_text(),
              fmt::format("{}: unsupported sample rate {} Hz (from 8000 to 384000 Hz)",
                          (work / c.file).string(), rate));
    EXPECT_FALSE(fs::exists(work / "dubbed_es.wav"));
  }
}

}  // namespace
}  // namespace tovu::pipeline
