/*
 * Runs decode_audio_file on real files in a temporary directory and checks samples, lengths and
 * exact error texts. Inputs come from two sources: the ffmpeg program encodes a generated tone,
 * and wav_bytes builds WAV files byte by byte where a test needs exact sample values or odd
 * headers. Some tests then damage or overstate an encoded file before decoding it. Most checks go
 * through decode_ok, which reports a failed decode and hands back empty audio. Two tests also
 * bound the cost of decoding, in reads and in peak memory.
 */
#include "stems/decode_audio.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>

#include <sys/resource.h>

#include "platform/process.h"
#include "testing/read_counts.h"
#include "testing/temp_dir.h"

namespace tovu::stems {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The full error chain, outermost context first; the tests compare it whole with chain_text, so a
// change in wording at any level fails them.
constexpr const char* kUnsupportedCodec =
    "unsupported codec: unsupported feature: core (codec):unsupported codec";
constexpr const char* kUnrecognized =
    "unrecognized audio format: unsupported feature: core (probe): no suitable format reader found";

// Runs ffmpeg with overwriting allowed and only errors printed, so that standard_error explains a
// failure. The ASSERT macros leave only this helper: after a failed run the calling test still
// goes on.
void ffmpeg(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"-y", "-v", "error"};
  all.insert(all.end(), args.begin(), args.end());
  auto r = platform::run_process("ffmpeg", all);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->exit_code, 0) << r->standard_error;
}

// 0.5 s of a 440 Hz tone in two channels at the given rate.
std::vector<std::string> tone(int rate = 44100) {
  return {"-f",  "lavfi",
          "-i",  "sine=frequency=440:sample_rate=" + std::to_string(rate) + ":duration=0.5",
          "-ac", "2"};
}

// Takes the first list by value and extends that copy, so calls can be nested and the caller's
// list stays as it was.
std::vector<std::string> cat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Both writers put the low byte first, as RIFF requires: 0x1234 becomes 34 12.
void put_u16(std::string& s, uint16_t v) { s.append({char(v & 0xFF), char(v >> 8)}); }
void put_u32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(char((v >> (8 * i)) & 0xFF));
}

// The tests fill this by position, as in {1, 2, 44100, 16}, so the order of the fields matters.
// The tags used are 1 for integer PCM, 3 for float, 6 for A-law and 7 for mu-law.
struct WavLayout {
  uint16_t tag = 1;
  uint16_t channels = 2;
  uint32_t rate = 44100;
  uint16_t bits = 16;
  bool extensible = false;
};

// A RIFF WAVE file with a LIST chunk before the data, as ffmpeg writes them.
std::string wav_bytes(const WavLayout& layout, const std::string& data) {
  // Rounds up to whole bytes, so the 4-bit ADPCM case gets 1 and not 0.
  uint16_t bytes = static_cast<uint16_t>((layout.bits + 7) / 8);
  std::string fmt_chunk;
  // 0xFFFE announces the extensible form; the real tag then moves to the start of the subformat
  // GUID below.
  put_u16(fmt_chunk, layout.extensible ? 0xFFFE : layout.tag);
  put_u16(fmt_chunk, layout.channels);
  put_u32(fmt_chunk, layout.rate);
  put_u32(fmt_chunk, layout.rate * layout.channels * bytes);
  put_u16(fmt_chunk, static_cast<uint16_t>(layout.channels * bytes));
  put_u16(fmt_chunk, layout.bits);
  if (layout.extensible) {
    // The extension's size: 2 bytes of valid bits, 4 of channel mask and 16 of GUID, the last made
    // of the 4-byte tag and 12 fixed bytes.
    put_u16(fmt_chunk, 22);
    put_u16(fmt_chunk, layout.bits);
    put_u32(fmt_chunk, 0);
    put_u32(fmt_chunk, layout.tag);
    fmt_chunk += std::string("\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 12);
  }
  std::string body = "WAVEfmt ";
  put_u32(body, static_cast<uint32_t>(fmt_chunk.size()));
  body += fmt_chunk;
  body += "LIST";
  put_u32(body, 4);
  body += "INFO";
  body += "data";
  put_u32(body, static_cast<uint32_t>(data.size()));
  body += data;
  std::string file = "RIFF";
  // The RIFF size counts from "WAVE" on, without the 8 bytes of the "RIFF" mark and the size
  // itself.
  put_u32(file, static_cast<uint32_t>(body.size()));
  return file + body;
}

template <typename T>
std::string samples(std::initializer_list<T> values) {
  // Copies the values in the host's byte order, which matches the file format on a little-endian
  // machine.
  std::string s(values.size() * sizeof(T), '\0');
  std::memcpy(s.data(), values.begin(), s.size());
  return s;
}

// Keeps the low three bytes of each value, lowest first: -8388608 becomes 00 00 80.
std::string s24(std::initializer_list<int32_t> values) {
  std::string s;
  for (int32_t v : values)
    s.append({char(v & 0xFF), char((v >> 8) & 0xFF), char((v >> 16) & 0xFF)});
  return s;
}

void write_file(const fs::path& p, const std::string& bytes) {
  // The temporary stream closes at the end of the statement, so the bytes are on file before a
  // caller decodes it.
  std::ofstream(p, std::ios::binary) << bytes;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// A failure is recorded without stopping the test, and the empty result lets the caller's own
// checks run on.
StereoAudio decode_ok(const fs::path& p) {
  auto a = decode_audio_file(p);
  EXPECT_TRUE(a) << p << ": " << a.error().chain_text();
  if (!a) return {};
  EXPECT_EQ(a->left.size(), a->right.size());
  return std::move(a).value();
}

// Compares only the length both share, so callers check the sizes separately. With an empty input
// the result is 0 / 0, a NaN, which fails EXPECT_LE.
double rms_difference(const std::vector<float>& a, const std::vector<float>& b) {
  double sum = 0;
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) sum += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
  return std::sqrt(sum / double(n));
}

TEST(DecodeAudio, EveryAcceptedContainerAndCodec) {
  testing::TempDir dir;
  fs::path reference = dir.path() / "reference.wav";
  ffmpeg(cat(tone(), {"-c:a", "pcm_f32le", reference.string()}));
  StereoAudio expected = decode_ok(reference);
  // 0.5 s at 44100 Hz. Stopping here keeps a broken reference from failing all the cases below.
  ASSERT_EQ(expected.left.size(), 22050u);

  struct Case {
    std::vector<std::string> codec;
    std::string file;
    bool exact_length;  // the container states encoder delay and padding, or none is added
    // The largest RMS difference from the reference, with full scale at 1.0; 0.0 demands equal
    // samples. It is read only when exact_length is set, so the value for a.aac has no effect.
    double tolerance;
  };
  Case cases[] = {
      {{"-c:a", "libmp3lame"}, "a.mp3", true, 0.02},
      {{"-c:a", "aac", "-f", "adts"}, "a.aac", false, 1.0},
      {{"-c:a", "aac"}, "a.m4a", true, 0.02},
      {{"-c:a", "alac"}, "b.m4a", true, 1e-4},
      {{"-c:a", "flac"}, "a.flac", true, 1e-4},
      {{"-c:a", "libvorbis"}, "a.ogg", true, 0.02},
      {{"-c:a", "flac"}, "a.oga", true, 1e-4},
      {{"-c:a", "pcm_s16le"}, "s16.wav", true, 1e-4},
      {{"-c:a", "pcm_s24le"}, "s24.wav", true, 1e-6},
      {{"-c:a", "pcm_s32le"}, "s32.wav", true, 1e-6},
      {{"-c:a", "pcm_f64le"}, "f64.wav", true, 0.0},
      {{"-c:a", "pcm_u8"}, "u8.wav", true, 0.01},
      {{"-c:a", "pcm_alaw"}, "alaw.wav", true, 0.01},
      {{"-c:a", "pcm_mulaw"}, "mulaw.wav", true, 0.01},
      {{"-c:a", "pcm_s16be"}, "s16be.mov", true, 1e-4},
      {{"-c:a", "pcm_s24le"}, "s24.mov", true, 1e-6},
      {{"-c:a", "pcm_f32be"}, "f32be.mov", true, 0.0},
  };
  for (const auto& c : cases) {
    fs::path p = dir.path() / c.file;
    ffmpeg(cat(cat(tone(), c.codec), {p.string()}));
    StereoAudio a = decode_ok(p);
    if (c.exact_length) {
      EXPECT_EQ(a.left.size(), 22050u) << c.file;
      EXPECT_LE(rms_difference(a.left, expected.left), c.tolerance) << c.file;
      EXPECT_LE(rms_difference(a.right, expected.right), c.tolerance) << c.file;
    } else {
      // A bare ADTS stream doesn't state its encoder delay and padding, so extra samples may
      // remain and shift the tone; only a minimum length can be checked.
      EXPECT_GE(a.left.size(), 22050u) << c.file;
    }
  }
}

TEST(DecodeAudio, TheSoundTrackOfAVideo) {
  testing::TempDir dir;
  fs::path clip = dir.path() / "clip.mp4";
  // The container holds a picture stream too, so the decoder has to pick out the sound. The bound
  // lies below the tone's 22050 samples, leaving room for a trimmed end.
  ffmpeg(cat(cat({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=0.5"}, tone()),
             {"-shortest", "-c:v", "mpeg4", "-c:a", "aac", clip.string()}));
  StereoAudio a = decode_ok(clip);
  EXPECT_GT(a.left.size(), 20000u);
}

TEST(DecodeAudio, RefusedCodecsAndTracks) {
  testing::TempDir dir;
  // Encodes one file and returns its path. It runs while the case table is being built, so the
  // files exist before the loop starts.
  auto make = [&](std::vector<std::string> args, const std::string& name) {
    args.push_back((dir.path() / name).string());
    ffmpeg(args);
    return dir.path() / name;
  };
  auto with = [](const std::vector<std::string>& extra) { return cat(tone(), extra); };
  struct Case {
    fs::path file;
    std::string message;
  };
  Case cases[] = {
      {make(with({"-c:a", "mp2"}), "a.mp2"), kUnsupportedCodec},
      {make(with({"-c:a", "libopus"}), "a.opus"), kUnsupportedCodec},
      {make(with({"-c:a", "mp2"}), "mp2.mp4"), kUnsupportedCodec},
      // The first track with a codec is taken even when a later one could be decoded.
      {make({"-f", "lavfi", "-i", "sine=frequency=440:duration=0.5", "-f", "lavfi", "-i",
             "sine=frequency=220:duration=0.5", "-map", "0:a", "-map", "1:a", "-c:a:0", "mp2",
             "-c:a:1", "aac"},
            "two.mp4"),
       kUnsupportedCodec},
      {make({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=0.5", "-c:v", "mpeg4"},
            "silent.mp4"),
       "no decodable audio track"},
      {make(with({"-c:a", "pcm_s8"}), "s8.mov"), "unsupported sample format 44100 Hz, stereo"},
  };
  for (const auto& c : cases) {
    auto a = decode_audio_file(c.file);
    // Has to be fatal: error() on the next line is read only from a failed result.
    ASSERT_FALSE(a) << c.file;
    EXPECT_EQ(a.error().chain_text(), c.message) << c.file;
  }
}

// Frames the decoder reports as malformed are left out; the rest decodes.
TEST(DecodeAudio, CorruptFramesAreSkipped) {
  testing::TempDir dir;
  fs::path p = dir.path() / "damaged.flac";
  ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=2", "-ac", "2",
          "-c:a", "flac", p.string()});
  std::string bytes = read_file(p);
  // Flips bits in every seventh byte of a 2000-byte stretch, 286 bytes in all, a third of the way
  // in. The header stays whole and the file keeps its size.
  for (size_t at = bytes.size() / 3; at < bytes.size() / 3 + 2000; at += 7) bytes[at] ^= 0x5A;
  write_file(p, bytes);
  StereoAudio a = decode_ok(p);
  // Two seconds hold 88200 samples: some must be missing, yet more than half must survive.
  EXPECT_LT(a.left.size(), 88200u);
  EXPECT_GT(a.left.size(), 44100u);

  // The AAC decoder reports a damaged frame header with a code of its own; the
  // frames it cannot place behind it are lost, the rest decodes.
  fs::path adts = dir.path() / "damaged.aac";
  ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=2", "-ac", "2",
          "-c:a", "aac", "-f", "adts", adts.string()});
  // Measured rather than computed, because the encoder's padding makes the ADTS length differ from
  // the tone's.
  size_t intact = decode_ok(adts).left.size();
  bytes = read_file(adts);
  size_t at = 0;
  // Steps over 40 frames by the 13-bit length in header bytes 3 to 5. A length of 300 is stored as
  // 0, 37 and 4, and 0 + 37 * 8 + 4 gives 300 again. The sync byte check catches a wrong step.
  // Damage this far in leaves the first header intact for the probe.
  for (int frame = 0; frame < 40; ++frame) {
    ASSERT_EQ(static_cast<unsigned char>(bytes[at]), 0xFF) << "frame " << frame;
    auto byte = [&](size_t i) {
      // Goes through unsigned char first, since a negative char would otherwise widen to a huge
      // size_t.
      return static_cast<size_t>(static_cast<unsigned char>(bytes[at + i]));
    };
    at += ((byte(3) & 0x03) << 11) | (byte(4) << 3) | (byte(5) >> 5);
  }
  bytes[at + 2] = static_cast<char>(bytes[at + 2] | 0x3C);  // sampling rate index 15
  write_file(adts, bytes);
  size_t damaged = decode_ok(adts).left.size();
  EXPECT_LT(damaged, intact);
  EXPECT_GT(damaged, intact / 2);
}

TEST(DecodeAudio, SampleConversionTable) {
  testing::TempDir dir;
  struct Case {
    WavLayout layout;
    std::string data;
    std::vector<float> left;
  };
  // Integer scales differ by width. 16 and 24 bits divide by the largest positive value, so -32768
  // lands just below -1; 8 bits gives (v - 128) / 128, so 255 becomes 127/128; 32 bits divides by
  // 2^31, so 2^30 becomes 0.5. Floats pass unclamped, even beyond 1. A-law and mu-law expand to
  // 16-bit values first and then divide by 32767.
  Case cases[] = {
      {{1, 1, 44100, 16},
       samples<int16_t>({-32768, -1, 0, 32767}),
       {-32768.0f / 32767.0f, -1.0f / 32767.0f, 0.0f, 1.0f}},
      {{1, 1, 44100, 8}, samples<uint8_t>({0, 128, 255}), {-1.0f, 0.0f, 127.0f / 128.0f}},
      {{1, 1, 44100, 24},
       s24({-8388608, 8388607, 1}),
       {-8388608.0f / 8388607.0f, 1.0f, 1.0f / 8388607.0f}},
      {{1, 1, 44100, 32},
       samples<int32_t>({std::numeric_limits<int32_t>::min(), 1 << 30}),
       {-1.0f, 0.5f}},
      {{3, 1, 44100, 32}, samples<float>({1.5f, -3.25f}), {1.5f, -3.25f}},
      {{3, 1, 44100, 64}, samples<double>({0.1, -2.5}), {static_cast<float>(0.1), -2.5f}},
      {{6, 1, 44100, 8}, samples<uint8_t>({0xD5, 0x2A}), {8.0f / 32767.0f, -32256.0f / 32767.0f}},
      {{7, 1, 44100, 8}, samples<uint8_t>({0xFF, 0x00}), {0.0f, -32124.0f / 32767.0f}},
      {{1, 1, 44100, 16, true}, samples<int16_t>({32767}), {1.0f}},
  };
  for (const auto& c : cases) {
    fs::path p = dir.path() / "case.wav";
    write_file(p, wav_bytes(c.layout, c.data));
    StereoAudio a = decode_ok(p);
    EXPECT_EQ(a.left, c.left) << "tag " << c.layout.tag << " bits " << c.layout.bits;
    EXPECT_EQ(a.right, a.left);  // one channel goes to both sides
  }
}

TEST(DecodeAudio, TheFirstTwoChannelsOnly) {
  testing::TempDir dir;
  fs::path p = dir.path() / "six.wav";
  std::vector<int16_t> frames;
  for (int16_t i = 0; i < 3; ++i) {
    // Each value names its channel and frame: 102 is channel 1 in frame 2. A sample taken from
    // channels 2 to 5, or a mix of channels, would show at once.
    for (int16_t ch = 0; ch < 6; ++ch) frames.push_back(static_cast<int16_t>(100 * ch + i));
  }
  write_file(
      p, wav_bytes({1, 6, 44100, 16},
                   std::string(reinterpret_cast<const char*>(frames.data()), frames.size() * 2)));
  StereoAudio a = decode_ok(p);
  EXPECT_EQ(a.left, (std::vector<float>{0.0f, 1 / 32767.0f, 2 / 32767.0f}));
  EXPECT_EQ(a.right, (std::vector<float>{100 / 32767.0f, 101 / 32767.0f, 102 / 32767.0f}));
}

TEST(DecodeAudio, DetectionByContentAndItsFailures) {
  testing::TempDir dir;
  std::string wav = wav_bytes({1, 2, 44100, 16}, samples<int16_t>({1, 2, 3, 4}));
  // A ten-byte tag header stating a body of 5, followed by those 5 bytes, so the probe goes on at
  // offset 15. The explicit length keeps the zero bytes in the string.
  std::string id3 = std::string("ID3\x04\x00\x00\x00\x00\x00\x05", 10) + "TIT2\x01";
  for (const std::string name : {"wav.mp3", "noextension"}) {
    write_file(dir.path() / name, wav);
    EXPECT_EQ(decode_ok(dir.path() / name).left.size(), 2u) << name;
  }
  write_file(dir.path() / "tagged", id3 + wav);
  EXPECT_EQ(decode_ok(dir.path() / "tagged").right,
            (std::vector<float>{2 / 32767.0f, 4 / 32767.0f}));

  struct Case {
    std::string name;
    std::string bytes;
    std::string message;
  };
  std::string empty_data = wav_bytes({1, 2, 44100, 16}, "");
  // The first three fail in the probe: too few bytes, no known marker, and nothing behind the tag.
  // The others pass it as WAV and fail later, in the WAV reader or, for nodata.wav, in the final
  // check for empty audio.
  Case cases[] = {
      {"empty.wav", "", kUnrecognized},
      {"text.mp3", "Just some words, no sound at all.\n", kUnrecognized},
      {"tag-only.mp3", id3, kUnrecognized},
      {"nodata.wav", empty_data, "no audio decoded from " + (dir.path() / "nodata.wav").string()},
      {"adpcm.wav", wav_bytes({2, 2, 44100, 4}, "\x01\x02"), kUnsupportedCodec},
      {"zero-rate.wav", wav_bytes({1, 2, 0, 16}, samples<int16_t>({1, 2})),
       "invalid sample rate 0"},
      {"no-fmt.wav", std::string("RIFF\x0c\x00\x00\x00WAVEdata\x00\x00\x00\x00", 20),
       "unrecognized audio format: malformed stream: wav: data chunk before format chunk"},
  };
  for (const auto& c : cases) {
    write_file(dir.path() / c.name, c.bytes);
    auto a = decode_audio_file(dir.path() / c.name);
    ASSERT_FALSE(a) << c.name;
    EXPECT_EQ(a.error().chain_text(), c.message) << c.name;
  }
  auto missing = decode_audio_file(dir.path() / "missing.wav");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().chain_text(), "opening " + (dir.path() / "missing.wav").string() +
                                              ": No such file or directory (os error 2)");
}

// Many empty ID3 tags before the stream, and many empty chunks before a WAV
// file's format, are walked over in a few large reads: not one read per tag
// or chunk, nor a fresh window of the file after each tag.
TEST(DecodeAudio, TagsAndChunksCostNoReadEach) {
  testing::TempDir dir;
  std::string tags;
  for (int i = 0; i < 20000; ++i) tags += std::string("ID3\x04\x00\x00\x00\x00\x00\x00", 10);
  std::string wav = wav_bytes({1, 2, 44100, 16}, samples<int16_t>({1, 2, 3, 4}));
  std::string junk;
  for (int i = 0; i < 200000; ++i) junk += std::string("junk\x00\x00\x00\x00", 8);
  // The junk chunks go in right behind the 12 bytes of "RIFF", size and "WAVE", ahead of the
  // format chunk. The RIFF size keeps its old value, so the decode succeeds only if the reader
  // goes on past it.
  const std::string bytes = tags + wav.substr(0, 12) + junk + wav.substr(12);
  write_file(dir.path() / "padded.wav", bytes);

  // The counters run on through the whole process, so only the difference around the decode
  // counts. Fewer than 200 calls must cover 20000 tags and 200000 chunks.
  const testing::ReadCounts before = testing::reads_so_far();
  EXPECT_EQ(decode_ok(dir.path() / "padded.wav").right,
            (std::vector<float>{2 / 32767.0f, 4 / 32767.0f}));
  const testing::ReadCounts after = testing::reads_so_far();
  EXPECT_LT(after.calls - before.calls, 200u);
  EXPECT_LT(after.bytes - before.bytes, 4 * bytes.size());
}

// The process's highest resident size so far, in kilobytes on Linux. It never falls, so a
// difference shows only growth beyond the earlier peak.
size_t peak_resident_kb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<size_t>(usage.ru_maxrss);
}

// Sizes a header states are not trusted for memory: a FLAC stream claiming
// 2^36 - 1 samples and a WAV file of two frames 64 KiB wide both decode what
// they hold, without reserving or touching gigabytes.
TEST(DecodeAudio, OverstatedSizesCostNoMemory) {
  testing::TempDir dir;
  fs::path flac = dir.path() / "long.flac";
  ffmpeg(cat(tone(), {"-c:a", "flac", flac.string()}));
  std::string bytes = read_file(flac);
  // The stream information's total sample count: the low 4 bits of byte 21,
  // then bytes 22 to 25.
  ASSERT_EQ(bytes.substr(0, 4), "fLaC");
  // Sets only the low half, because the high half of this byte still belongs to the sample width.
  bytes[21] = static_cast<char>(bytes[21] | 0x0F);
  for (size_t i = 22; i < 26; ++i) bytes[i] = '\xFF';
  write_file(flac, bytes);

  // The most channels of 8-byte samples whose frame size fits the 16-bit header field: 8191 * 8 is
  // 65528, while 8192 would give 65536.
  constexpr uint16_t kChannels = 8191;
  fs::path wide = dir.path() / "wide.wav";
  write_file(wide, wav_bytes({3, kChannels, 44100, 64},
                             std::string(2 * kChannels * sizeof(double), '\0')));

  size_t before = peak_resident_kb();
  EXPECT_EQ(decode_ok(flac).left.size(), 22050u);
  EXPECT_EQ(decode_ok(wide).left, (std::vector<float>{0.0f, 0.0f}));
  // 256 << 10 kilobytes is 256 MiB.
  EXPECT_LT(peak_resident_kb() - before, size_t{256} << 10);
}

// A 1 kHz tone at another rate comes out at 44100 Hz as the same tone, delayed
// by the filter's 64 input samples, with both channels equally long.
TEST(DecodeAudio, OtherRatesAreResampled) {
  testing::TempDir dir;
  struct Case {
    int rate;
    size_t length;
  };
  // Both lengths exceed the 44100 samples of one second, as the output runs on behind the tone;
  // the comparison below therefore stops at 40000.
  for (Case c : {Case{48000, 48922}, Case{22050, 57344}}) {
    fs::path p = dir.path() / ("tone" + std::to_string(c.rate) + ".wav");
    ffmpeg({"-f", "lavfi", "-i",
            "sine=frequency=1000:sample_rate=" + std::to_string(c.rate) + ":duration=1", "-ac", "2",
            "-c:a", "pcm_f32le", p.string()});
    StereoAudio a = decode_ok(p);
    EXPECT_EQ(a.left.size(), c.length) << c.rate;
    EXPECT_EQ(a.left, a.right);
    double amplitude = 0;
    // In seconds, since the filter counts input samples: about 59 output samples at 48000 Hz and
    // 128 at 22050 Hz.
    double delay = 64.0 / c.rate;
    // Takes the level from the output itself, so none has to be assumed for the generator. The
    // search starts 0.1 s in, well behind the filter's delay, and spans about 45 periods of 44.1
    // samples.
    for (size_t j = 4410; j < 4410 + 2000; ++j)
      amplitude = std::max(amplitude, double(std::abs(a.left[j])));
    for (size_t j = 4410; j < 40000; ++j) {
      double expected = amplitude * std::sin(2 * M_PI * 1000.0 * (j / 44100.0 - delay));
      ASSERT_NEAR(a.left[j], expected, 2e-3) << c.rate << " at " << j;
    }
  }
}

}  // namespace
}  // namespace tovu::stems
