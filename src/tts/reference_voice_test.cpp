/*
 * Checks the path from a WAV recording to conditioning rows, using recordings built byte by byte
 * in memory, written to disk and read back. The byte helpers feed the WAV builder, whose files go
 * either to the sample reader alone or through the whole conversion with a small test model. That
 * model is written and loaded once for the fixture's tests, so a test that needs other settings
 * loads its own instance. Results are compared with hand-computed samples, with a second route
 * through the encoder, or with expected error texts.
 */
#include "tts/reference_voice.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "tensor/linalg.h"
#include "tensor/views.h"
#include "testing/temp_dir.h"
#include "tts/model/testing/test_model.h"

namespace tovu::tts {
namespace {

namespace fs = std::filesystem;
using tensor::Tensor;

// Low byte first; the cast to char drops whatever lies above bit 15, so a value over 0xFFFF loses
// its upper half.
std::string le16(uint32_t v) { return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
std::string le32(uint32_t v) { return le16(v & 0xFFFF) + le16(v >> 16); }

// A WAV file: format tag 1 (integer) or 3 (float), and the raw data bytes;
// `declared` overrides the data chunk's stated length.
std::string wav(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits,
                const std::string& data, std::optional<uint32_t> declared = {}) {
  // Bytes per frame across all channels, for example 2 * (16 / 8) = 4 for 16-bit stereo; the byte
  // rate in the header is derived from it.
  const uint32_t align = channels * (bits / 8u);
  std::string fmt =
      le16(tag) + le16(channels) + le32(rate) + le32(rate * align) + le16(align) + le16(bits);
  std::string body = "WAVE" + std::string("fmt ") + le32(16) + fmt + "data" +
                     le32(declared.value_or(static_cast<uint32_t>(data.size()))) + data;
  // The RIFF size is taken from the bytes really present, so overriding the data length makes only
  // the data chunk's own header disagree with the file.
  return "RIFF" + le32(static_cast<uint32_t>(body.size())) + body;
}

std::string i16s(const std::vector<float>& samples) {
  std::string out;
  // The cast goes through int16_t because converting a negative float straight to an unsigned type
  // is undefined. Inputs must stay within [-1, 1]. The fraction is cut off, so 0.5 becomes 16383.5
  // and is stored as 16383.
  for (float x : samples) out += le16(static_cast<uint16_t>(static_cast<int16_t>(x * 32767.0f)));
  return out;
}

// Stores the exact bit patterns, so NaN and infinity reach the file unchanged.
std::string f32s(const std::vector<float>& samples) {
  std::string out;
  for (float x : samples) out += le32(std::bit_cast<uint32_t>(x));
  return out;
}

fs::path put(const fs::path& dir, const std::string& name, const std::string& bytes) {
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before a
  // caller can open the path. An existing file of that name is replaced.
  std::ofstream(dir / name, std::ios::binary) << bytes;
  return dir / name;
}

// Two sines whose amplitudes add up to at most 0.6, which keeps the samples clear of the 16-bit
// limits. Time is i / rate, so the tones keep their pitch at whatever rate is asked for.
std::vector<float> voice_like(size_t n, double rate) {
  std::vector<float> out(n);
  for (size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / rate;
    out[i] =
        static_cast<float>(0.4 * std::sin(2 * M_PI * 180 * t) + 0.2 * std::sin(2 * M_PI * 730 * t));
  }
  return out;
}

// Compares elements in flat order and ignores shapes, so both tensors must hold equally many
// elements; callers check the shapes first.
float max_abs_diff(const Tensor& a, const Tensor& b) {
  auto va = tensor::to_flat_vec<float>(a).value(), vb = tensor::to_flat_vec<float>(b).value();
  float m = 0;
  for (size_t i = 0; i < va.size(); ++i) m = std::max(m, std::abs(va[i] - vb[i]));
  return m;
}

class ReferenceVoice : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A failed assertion returns from here with the model pointer still null, which the delete in
    // the teardown accepts.
    ASSERT_TRUE(model::testing::write_test_model(folder_.path(), {}));
    model_ = new model::TTSModel(load());
  }
  static void TearDownTestSuite() { delete model_; }

  // Another instance of the same model, for tests that change its settings.
  static model::TTSModel load() {
    // Reads the files that the suite setup wrote, so it can only be used after that step.
    return model::testing::load_test_network(folder_.path()).value();
  }

  // Lives as long as the suite because tests load further models from it while they run.
  static inline testing::TempDir folder_;
  static inline model::TTSModel* model_ = nullptr;
  // Fresh for each test, so different tests can reuse a file name such as cut.wav.
  testing::TempDir dir_;
};

TEST(ReferenceChunkFrames, FollowsTheRecordingLength) {
  struct Case {
    uint64_t n;
    std::optional<uint64_t> encode_chunk;
    uint64_t k;
  };
  // The automatic cases sit on both sides of each threshold: 600 frames still go in steps of 120,
  // 601 switch to 180. A set length is not limited by the recording, so 3 frames with 50 set give
  // 50.
  for (const Case& c : std::vector<Case>{{0, {}, 1},
                                         {1, {}, 1},
                                         {120, {}, 120},
                                         {121, {}, 120},
                                         {600, {}, 120},
                                         {601, {}, 180},
                                         {1800, {}, 180},
                                         {1801, {}, 240},
                                         {100000, {}, 240},
                                         {7, 0, 1},
                                         {5000, 50, 50},
                                         {3, 50, 50}}) {
    EXPECT_EQ(reference_chunk_frames(c.n, c.encode_chunk), c.k) << c.n;
  }
}

TEST_F(ReferenceVoice, ChunkedEncodingEqualsOneStep) {
  // Seven frames: longer than the encoder transformer's context, so chunk
  // boundaries cut through both the convolution and the attention context.
  const uint64_t frame = 1920, frames = 7;
  const std::vector<float> samples = voice_like(frames * frame, 24000);
  Tensor audio = tensor::from_vector(samples, {1, 1, samples.size()}).value();
  auto whole = encode_reference_audio(model_->mimi, audio, frames * frame);
  ASSERT_TRUE(whole) << whole.error().message();
  // The latent width is compared with itself, so only the rank, the batch size and the frame count
  // are really checked.
  ASSERT_EQ(whole->shape(), (tensor::Shape{1, whole->dim(1), frames}));
  // Seven is prime, so each step length above 1 leaves a shorter last step: k = 4 encodes 4 frames
  // and then 3.
  for (uint64_t k = 1; k < frames; ++k) {
    SCOPED_TRACE(k);
    auto chunked = encode_reference_audio(model_->mimi, audio, k * frame);
    ASSERT_TRUE(chunked) << chunked.error().message();
    ASSERT_EQ(chunked->shape(), whole->shape());
    EXPECT_LE(max_abs_diff(*chunked, *whole), 1e-5f);
  }
}

TEST_F(ReferenceVoice, ConditioningRowsOfARecording) {
  // 1.5 frames at 48 kHz: resampled to 24 kHz, padded to two whole frames.
  const fs::path p = put(dir_.path(), "v.wav", wav(1, 1, 48000, 16, i16s(voice_like(5760, 48000))));
  // With 5760 samples at ratio 0.5, output j is read at 2j - 4 and must lie below 5749, which
  // leaves 2877 samples. That is more than one frame of 1920, so padding brings it to 3840.
  auto rows = reference_conditioning(*model_, p);
  ASSERT_TRUE(rows) << rows.error().chain_text();
  EXPECT_EQ(rows->shape(), (tensor::Shape{1, 2, model_->d_model}));

  // The begin-of-voice row goes in front, unchanged.
  model::TTSModel with_bos = load();
  std::vector<float> bos(model_->d_model, 0.25f);
  with_bos.bos_before_voice = tensor::from_vector(bos, {1, 1, bos.size()}).value();
  auto longer = reference_conditioning(with_bos, p);
  ASSERT_TRUE(longer);
  ASSERT_EQ(longer->shape(), (tensor::Shape{1, 3, model_->d_model}));
  // An exact comparison: the row must be copied, not run through the projection.
  EXPECT_EQ(max_abs_diff(tensor::narrow(*longer, 1, 0, 1).value(), *with_bos.bos_before_voice), 0);
  EXPECT_EQ(max_abs_diff(tensor::narrow(*longer, 1, 1, 2).value(), *rows), 0);

  // A set chunk length gives the same rows.
  model::TTSModel chunked = load();
  // Zero counts as one frame per step, so the two frames take two steps here, while the default
  // encodes both in one.
  chunked.encode_chunk = 0;
  auto same = reference_conditioning(chunked, p);
  ASSERT_TRUE(same);
  EXPECT_LE(max_abs_diff(*same, *rows), 1e-5f);
}

TEST_F(ReferenceVoice, ARecordingAtTheModelsRateReachesTheEncoderAsRead) {
  const uint64_t frame = 1920, frames = 2;
  const std::vector<float> samples = voice_like(frames * frame, 24000);
  // Float samples avoid 16-bit rounding, and the matching rate and whole frame count leave nothing
  // to resample or pad. That is what allows the exact comparison at the end.
  const fs::path p = put(dir_.path(), "at_rate.wav", wav(3, 1, 24000, 32, f32s(samples)));
  auto rows = reference_conditioning(*model_, p);
  ASSERT_TRUE(rows) << rows.error().chain_text();

  // The same samples straight into the encoder and the speaker projection.
  Tensor audio = tensor::from_vector(samples, {1, 1, samples.size()}).value();
  Tensor latents = encode_reference_audio(model_->mimi, audio, samples.size()).value();
  // The encoder returns (1, D, N), but the projection works on the last dimension, so the frames
  // must come before the latent values.
  Tensor time_major = tensor::transpose(latents, 1, 2).value();
  Tensor flat = tensor::reshape(time_major, {frames, time_major.dim(2)}).value();
  Tensor expected = tensor::linear(flat, model_->speaker_proj_weight).value();
  ASSERT_EQ(rows->shape(), (tensor::Shape{1, frames, model_->d_model}));
  EXPECT_EQ(max_abs_diff(tensor::reshape(*rows, expected.shape()).value(), expected), 0);
}

TEST_F(ReferenceVoice, ReadsSamplesWithTheirChannels) {
  // 8-bit bytes 0, 128, 255; 32-bit extremes; float kept as stored.
  auto u8 = read_reference_samples(
      put(dir_.path(), "u8.wav", wav(1, 1, 8000, 8, std::string("\x00\x80\xff", 3))));
  ASSERT_TRUE(u8);
  // 8-bit samples are unsigned around 128: (0 - 128) / 128 = -1 and (255 - 128) / 128 = 127/128.
  EXPECT_EQ(tensor::to_flat_vec<float>(u8->rows).value(),
            (std::vector<float>{-1.0f, 0.0f, 127.0f / 128}));
  auto s32 = read_reference_samples(
      put(dir_.path(), "s32.wav",
          wav(1, 1, 8000, 32, le32(0x7FFFFFFF) + le32(0x80000000) + le32(0x40000000))));
  ASSERT_TRUE(s32);
  // 0x7FFFFFFF / 2^31 lies just below 1 and rounds to exactly 1.0f, as a float cannot hold the
  // difference.
  EXPECT_EQ(tensor::to_flat_vec<float>(s32->rows).value(), (std::vector<float>{1.0f, -1.0f, 0.5f}));
  // Stereo, an odd sample count: the incomplete last frame is dropped.
  auto stereo = read_reference_samples(
      put(dir_.path(), "st.wav",
          wav(1, 2, 22050, 16, le16(1) + le16(2) + le16(3) + le16(4) + le16(5), 10)));
  ASSERT_TRUE(stereo);
  EXPECT_EQ(stereo->sample_rate, 22050u);
  EXPECT_EQ(stereo->rows.shape(), (tensor::Shape{2, 2}));
  // Rows are channels, so the interleaved 1, 2, 3, 4 come out as 1, 3 and then 2, 4; the fifth
  // sample has no partner.
  EXPECT_EQ(tensor::to_flat_vec<float>(stereo->rows).value(),
            (std::vector<float>{1 / 32768.f, 3 / 32768.f, 2 / 32768.f, 4 / 32768.f}));
  // A data chunk that claims more than the file holds: read up to the end.
  auto cut = read_reference_samples(
      put(dir_.path(), "cut.wav", wav(1, 1, 24000, 16, le16(7) + "\x01", 100)));
  ASSERT_TRUE(cut);
  // Three bytes are present: one whole 16-bit sample and a leftover byte that yields nothing.
  EXPECT_EQ(tensor::to_flat_vec<float>(cut->rows).value(), (std::vector<float>{7 / 32768.f}));
}

TEST_F(ReferenceVoice, BadRecordingsFailClearly) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;
  };
  const std::string one_frame = i16s(voice_like(1920, 24000));
  const float inf = std::numeric_limits<float>::infinity();
  const std::string nan_sample = f32s({0.1f, std::numeric_limits<float>::quiet_NaN(), 0.2f});
  // The two short 48 kHz cases hit the resampler's tail rule: with 7 samples the first output
  // would be read at -4, which is not below 7 - 11 = -4, so none is produced. An eighth sample
  // would yield one.
  for (const Case& c : std::vector<Case>{
           {"text.wav", "hello, not a recording", "Ill-formed WAVE file: no RIFF tag found"},
           {"empty.wav", wav(1, 1, 24000, 16, ""), "the recording holds no audio"},
           {"rate0.wav", wav(1, 1, 0, 16, one_frame), "Ill-formed WAVE file: sample rate is zero"},
           {"cut.wav", wav(1, 1, 24000, 16, "", 400),
            "Ill-formed WAVE file: data chunk ends early"},
           {"f64.wav", wav(3, 1, 24000, 64, std::string(16, '\0')),
            "The sample has more bits than the destination type."},
           {"stereo.wav", wav(1, 2, 24000, 16, one_frame + one_frame),
            "the recording has 2 channels; this voice model takes 1"},
           // One sample that is not a number would silence every clip.
           {"nan.wav", wav(3, 1, 24000, 32, nan_sample),
            "sample 1 of the recording is not a finite number (nan)"},
           {"inf.wav", wav(3, 1, 24000, 32, f32s({-inf})),
            "sample 0 of the recording is not a finite number (-inf)"},
           // Rates whose resampling would take any time or memory, or make a
           // voice from a single sample.
           {"1hz.wav", wav(1, 1, 1, 16, one_frame),
            "the recording's sample rate 1 Hz is not supported (from 8000 to 384000 Hz)"},
           {"7999hz.wav", wav(1, 1, 7999, 16, one_frame),
            "the recording's sample rate 7999 Hz is not supported"},
           {"384001hz.wav", wav(1, 1, 384001, 16, one_frame),
            "the recording's sample rate 384001 Hz is not supported"},
           {"maxhz.wav", wav(1, 1, 4294967295u, 16, one_frame),
            "the recording's sample rate 4294967295 Hz is not supported"},
           // Too few samples to leave any after resampling.
           {"1of48k.wav", wav(1, 1, 48000, 16, i16s({0.5f})), "the recording holds no audio"},
           {"7of48k.wav", wav(1, 1, 48000, 16, i16s(voice_like(7, 48000))),
            "the recording holds no audio"},
       }) {
    SCOPED_TRACE(c.name);
    auto rows = reference_conditioning(*model_, put(dir_.path(), c.name, c.bytes));
    if (rows) {
      ADD_FAILURE() << "accepted";
      // Moves on to the next case, since a successful result has no error to inspect.
      continue;
    }
    // A substring match, so a case may give just the part of the message that matters to it.
    EXPECT_NE(rows.error().chain_text().find(c.error), std::string::npos)
        << rows.error().chain_text();
  }
  // The rates at the ends of the range are taken.
  for (uint32_t rate : {8000u, 384000u}) {
    SCOPED_TRACE(rate);
    const fs::path p =
        put(dir_.path(), "edge.wav", wav(1, 1, rate, 16, i16s(voice_like(400, rate))));
    // The 400 samples survive resampling at both ends: 1179 are left from 8000 Hz and 25 from
    // 384000 Hz, each padded to a single frame.
    auto rows = reference_conditioning(*model_, p);
    EXPECT_TRUE(rows) << rows.error().chain_text();
  }

  auto missing = reference_conditioning(*model_, dir_.path() / "missing.wav");
  ASSERT_FALSE(missing);
  // The whole chain is compared, so this also fails if a layer adds context to the system error.
  EXPECT_EQ(missing.error().chain_text(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace tovu::tts
