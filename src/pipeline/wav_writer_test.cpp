/*
 * Checks the WAV writer at three levels: the conversion of single samples, the exact bytes of
 * small files, and a round trip through ffmpeg and the project's own reader. The last test makes
 * creation fail and looks for leftovers. The round trip needs an ffmpeg that run_process can
 * start.
 */
#include "pipeline/wav_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "audio/wav_reader.h"
#include "common/atomic_file.h"
#include "platform/process.h"
#include "testing/read_file.h"
#include "testing/temp_dir.h"

namespace tovu::pipeline {
namespace {

namespace fs = std::filesystem;
using testing::read_file;

TEST(WavWriter, SampleConversion) {
  const float nan = std::nanf("");
  // Truncation shows in 0.5, which scales to 16383.5 and gives 16383, and in -0.25, which scales
  // to -8191.75 and gives -8191. The lowest result is -32767, not -32768.
  std::pair<float, int16_t> cases[] = {{1.5f, 32767},     {1.0f, 32767},   {0.5f, 16383},
                                       {0.99999f, 32766}, {-1.0f, -32767}, {-2.0f, -32767},
                                       {nan, 0},          {-0.25f, -8191}, {1e-6f, 0}};
  for (auto [in, out] : cases) EXPECT_EQ(pcm16_from_float(in), out) << in;
}

TEST(WavWriter, StereoFileBytes) {
  testing::TempDir dir;
  fs::path p = dir.path() / "dubbed_es.wav";
  audio::StereoBuffer buffer{{0.5f, -1.5f}, {std::nanf(""), 0.25f}, 44100};
  ASSERT_TRUE(write_wav_stereo16(p, buffer));
  // The length is passed because the bytes contain NULs. 0x2C is 44, the 36 header bytes plus 8 of
  // data; the byte rate is 44100 * 4 = 176400, or 0x2B110. Samples alternate left and right:
  // 16383, 0 for NaN, -32767 for the clamped -1.5, then 8191.
  const std::string expected(
      "RIFF\x2C\0\0\0WAVEfmt \x10\0\0\0\x01\0\x02\0\x44\xAC\0\0\x10\xB1\x02\0\x04\0\x10\0"
      "data\x08\0\0\0"
      "\xFF\x3F\x00\x00\x01\x80\xFF\x1F",
      52);
  EXPECT_EQ(read_file(p), expected);
  EXPECT_FALSE(fs::exists(part_path(p)));
}

TEST(WavWriter, MonoClipHeader) {
  testing::TempDir dir;
  fs::path p = dir.path() / "utt_es_000.wav";
  std::vector<float> samples(3, 0.0f);
  ASSERT_TRUE(write_wav_mono16(p, 24000, samples));
  // Three mono samples make 6 data bytes, so the RIFF size is 42 (0x2A) and the byte rate 48000
  // (0xBB80).
  const std::string expected(
      "RIFF\x2A\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\xC0\x5D\0\0\x80\xBB\0\0\x02\0\x10\0"
      "data\x06\0\0\0\0\0\0\0\0\0",
      50);
  EXPECT_EQ(read_file(p), expected);
}

// What we write, ffmpeg and our reader read back as written.
TEST(WavWriter, RoundTripsThroughFfmpegAndTheReader) {
  testing::TempDir dir;
  audio::StereoBuffer buffer{{}, {}, 22050};
  for (int k = 0; k < 2205; ++k) {
    buffer.left.push_back(0.5f * std::sin(static_cast<float>(k) * 0.05f));
    buffer.right.push_back(-0.25f);
  }
  fs::path ours = dir.path() / "ours.wav";
  fs::path theirs = dir.path() / "theirs.wav";
  ASSERT_TRUE(write_wav_stereo16(ours, buffer));
  auto run = platform::run_process(
      "ffmpeg", {"-y", "-v", "error", "-i", ours.string(), "-c:a", "pcm_f32le", theirs.string()});
  ASSERT_TRUE(run && run->exit_code == 0) << run->standard_error;
  for (const fs::path& p : {ours, theirs}) {
    auto read = audio::read_wav_f32(p);
    ASSERT_TRUE(read) << read.error().chain_text();
    EXPECT_EQ(read->sample_rate, 22050u);
    ASSERT_EQ(read->frames(), buffer.frames());
    for (size_t k = 0; k < buffer.frames(); ++k) {
      // The tolerance is two 16-bit steps. Truncation loses less than one, and scaling by 32767
      // where a decoder divides by 32768 adds at most half a step at amplitude 0.5.
      ASSERT_NEAR(read->left[k], buffer.left[k], 1.0f / 16384) << k;
      ASSERT_NEAR(read->right[k], buffer.right[k], 1.0f / 16384) << k;
    }
  }
}

TEST(WavWriter, FailureLeavesNothingBehind) {
  testing::TempDir dir;
  audio::StereoBuffer buffer{{0.0f}, {0.0f}, 8000};
  auto r = write_wav_stereo16(dir.path() / "missing" / "bed.wav", buffer);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain_text(), "No such file or directory (os error 2)");
  // Neither the absent parent directory nor a part file may have been created.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
}  // namespace tovu::pipeline
