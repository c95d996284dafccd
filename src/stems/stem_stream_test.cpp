/*
 * Checks that separating a track block by block gives the same stems as separating it whole, and
 * that a stop hands on only finished frames. Each case writes a noise file to a temporary
 * directory and streams it through a separator opened from test models. The first test compares
 * the gathered blocks and progress reports with those of separate_stems; the second counts the
 * frames that reach the sink before a chosen report refuses to go on.
 */
#include "stems/stem_stream.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>

#include "stems/decode_audio.h"
#include "stems/segment_run.h"
#include "testing/temp_dir.h"

namespace tovu::stems {
namespace {

namespace fs = std::filesystem;

fs::path model(const std::string& name) { return fs::path(TOVU_TEST_DATA_DIR) / (name + ".onnx"); }

// A two-channel 32-bit float WAV file of seeded noise, so the decoded samples
// are exactly the written ones.
fs::path noise_wav(const fs::path& dir, size_t frames, uint32_t rate) {
  // A frame is two 4-byte floats, left then right, so sample i starts at byte 4 * i.
  std::string data(frames * 8, '\0');
  // The fixed start and wrapping 32-bit arithmetic give the same noise on every run.
  uint32_t state = 777;
  for (size_t i = 0; i < frames * 2; ++i) {
    state = state * 1664525u + 1013904223u;
    // Reading the state as signed and scaling it by 2 to the power -31 keeps samples within -1 to
    // 1: 0x40000000 becomes 0.5.
    float v = static_cast<float>(static_cast<int32_t>(state)) * 0x1p-31f;
    std::memcpy(data.data() + i * 4, &v, 4);
  }
  auto u32 = [](uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [](uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); };
  fs::path path = dir / fmt::format("noise_{}_{}.wav", frames, rate);
  // The 36 counts the header bytes after the RIFF size field: 4 for WAVE, 24 for the format chunk
  // and 8 for the data chunk's header. The stream is a temporary, so the file is closed before its
  // path is returned.
  std::ofstream(path, std::ios::binary)
      << "RIFF" << u32(static_cast<uint32_t>(36 + data.size())) << "WAVEfmt " << u32(16) << u16(3)
      << u16(2) << u32(rate) << u32(rate * 8) << u16(8) << u16(32) << "data"
      << u32(static_cast<uint32_t>(data.size())) << data;
  return path;
}

Separator open(const std::vector<std::string>& names) {
  std::vector<fs::path> paths;
  for (const auto& n : names) paths.push_back(model(n));
  auto s = open_separator(paths, false);
  EXPECT_TRUE(s) << s.error().chain_text();
  return std::move(s).value();
}

struct Streamed {
  std::vector<Stem> stems;
  std::vector<size_t> blocks;
  std::vector<double> fractions;
};

// A failure to open or separate is the outer error, a stop is an empty optional. The stems get
// samples but no names.
Result<std::optional<Streamed>> stream(const Separator& separator, const fs::path& wav) {
  TOVU_ASSIGN(StereoBlocks audio, StereoBlocks::open(wav));
  Streamed out;
  out.stems.resize(separator.stem_names.size());
  auto progress = [&](int, double f) {
    out.fractions.push_back(f);
    return true;
  };
  auto sink = [&](std::span<const StemSamples> block) {
    out.blocks.push_back(block.front().left.size());
    for (size_t k = 0; k < block.size(); ++k) {
      out.stems[k].left.insert(out.stems[k].left.end(), block[k].left.begin(), block[k].left.end());
      out.stems[k].right.insert(out.stems[k].right.end(), block[k].right.begin(),
                                block[k].right.end());
    }
    return Status<>{};
  };
  TOVU_ASSIGN(bool finished, stream_stems(separator, audio, progress, sink));
  if (!finished) return std::optional<Streamed>();
  return std::optional(std::move(out));
}

// Streamed separation gives every stem bit for bit what the whole-track one
// gives, over lengths around the segment and hop sizes, each sample handed on
// as soon as no later segment covers it; the progress reports are the same.
TEST(StemStream, SameSamplesAsTheWholeTrackAsSoonAsTheyAreFinal) {
  testing::TempDir dir;
  constexpr size_t H = kHopSamples, S = kSegmentSamples;
  const struct {
    size_t frames;
    uint32_t rate;
    std::vector<std::string> models;
  } cases[] = {
      {1, 44100, {"gains4"}},
      {1000, 44100, {"time_mean4"}},
      {H - 1, 44100, {"time_mean4"}},
      {H, 44100, {"time_mean4"}},
      {H + 1, 44100, {"time_mean4"}},
      {S, 44100, {"time_mean4"}},
      {2 * H, 44100, {"gains4"}},
      {3 * H + 12345, 44100, {"time_mean4"}},
      {H + 5000, 44100, {"bag0", "bag1", "bag2", "bag3"}},
      // Any other rate is decoded whole and resampled first.
      {300000, 48000, {"time_mean4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} frames at {} Hz, {} models", c.frames, c.rate, c.models.size()));
    const fs::path wav = noise_wav(dir.path(), c.frames, c.rate);
    Separator separator = open(c.models);

    auto decoded = decode_audio_file(wav);
    ASSERT_TRUE(decoded) << decoded.error().chain_text();
    std::vector<double> whole_fractions;
    auto whole = separate_stems(separator, *decoded, [&](int, double f) {
      whole_fractions.push_back(f);
      return true;
    });
    ASSERT_TRUE(whole && whole->has_value());

    auto streamed = stream(separator, wav);
    ASSERT_TRUE(streamed) << streamed.error().chain_text();
    ASSERT_TRUE(streamed->has_value());
    const Streamed& s = **streamed;
    ASSERT_EQ(s.stems.size(), (*whole)->size());
    for (size_t k = 0; k < s.stems.size(); ++k) {
      SCOPED_TRACE((**whole)[k].name);
      const Stem& expected = (**whole)[k];
      ASSERT_EQ(s.stems[k].left.size(), expected.left.size());
      // Comparing bytes is stricter than comparing floats: 0.0 and -0.0 would count as different.
      EXPECT_EQ(std::memcmp(s.stems[k].left.data(), expected.left.data(),
                            expected.left.size() * sizeof(float)),
                0);
      EXPECT_EQ(std::memcmp(s.stems[k].right.data(), expected.right.data(),
                            expected.right.size() * sizeof(float)),
                0);
    }
    EXPECT_EQ(s.fractions, whole_fractions);
    // Taken from the decoded track, because resampling changes the length in the 48000 Hz case.
    const size_t n = decoded->left.size();
    // Each segment but the last makes one hop of frames final, and the last hands on the rest.
    // Dividing n - 1 keeps an exact multiple from ending in an empty block: 2 * H frames give H
    // and H, while 3 * H + 12345 give three blocks of H and one of 12345.
    std::vector<size_t> blocks((n - 1) / H, H);
    blocks.push_back(n - blocks.size() * H);
    EXPECT_EQ(s.blocks, blocks);
  }
}

// A stop hands on only what was final before it, and reports no stems.
TEST(StemStream, AStopEndsTheStreamAtThatReport) {
  testing::TempDir dir;
  Separator separator = open({"gains4"});
  const fs::path wav = noise_wav(dir.path(), 3 * kHopSamples, 44100);
  // Three hops of frames make three segments, and one model means one report before each. Stopping
  // at report 2 comes after the first segment's hop was handed on, so one hop has arrived;
  // stopping at report 1 comes before anything was.
  const struct {
    size_t stop_at;
    size_t frames_handed_on;
  } cases[] = {{1, 0}, {2, kHopSamples}, {3, 2 * kHopSamples}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stop_at);
    size_t handed_on = 0;
    auto audio = StereoBlocks::open(wav);
    ASSERT_TRUE(audio);
    size_t calls = 0;
    auto finished = stream_stems(
        separator, *audio, [&](int, double) { return ++calls != c.stop_at; },
        [&](std::span<const StemSamples> block) {
          handed_on += block.front().left.size();
          return Status<>{};
        });
    ASSERT_TRUE(finished) << finished.error().chain_text();
    EXPECT_FALSE(*finished);
    // No closing report may follow a stop.
    EXPECT_EQ(calls, c.stop_at);
    EXPECT_EQ(handed_on, c.frames_handed_on);
  }
}

}  // namespace
}  // namespace tovu::stems
