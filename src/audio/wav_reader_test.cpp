/*
 * Builds small RIFF/WAVE files byte by byte in memory, writes them into a temporary folder and
 * checks what the reader functions make of them: sample values, rates, frame counts and error
 * texts. The little-endian helpers feed fmt() and the sample packers, riff() joins the chunks into
 * one file image, and put() stores it so the readers can open it by path. The tests share no
 * files, since each makes its own folder. The last test takes its input from ffmpeg instead, so
 * the reader also meets bytes that these helpers did not produce.
 */
#include "audio/wav_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <optional>

#include "platform/process.h"
#include "testing/read_counts.h"
#include "testing/read_file.h"
#include "testing/temp_dir.h"

namespace tovu::audio {
namespace {

namespace fs = std::filesystem;

// Shifting, rather than copying memory, puts the low byte first on a host of either byte order.
std::string le16(uint16_t v) { return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
// Low half first: 0x12345678 becomes the bytes 78 56 34 12.
std::string le32(uint32_t v) { return le16(v & 0xFFFF) + le16(static_cast<uint16_t>(v >> 16)); }

// The id must be exactly four characters, because riff() writes it as it stands, with no check or
// filling.
struct Chunk {
  std::string id;
  std::string body;
};

// A RIFF/WAVE file from its chunks, odd chunks padded to even length.
std::string riff(const std::vector<Chunk>& chunks) {
  std::string body = "WAVE";
  for (const auto& c : chunks) {
    // The size field holds the body length without the pad byte: a 9-byte body states 9 and takes
    // up 10.
    body += c.id + le32(static_cast<uint32_t>(c.body.size())) + c.body;
    if (c.body.size() % 2) body += '\0';
  }
  // This size counts the WAVE tag, the chunk headers and the pad bytes, but not the 8 bytes of the
  // RIFF header itself; riff({}) states 4.
  return "RIFF" + le32(static_cast<uint32_t>(body.size())) + body;
}

struct Extensible {
  uint16_t valid_bits;
  uint32_t sub_format;  // 1 PCM, 3 float
};

// With `ext` set, the tag written is 0xFFFE and the `tag` argument is ignored; ext->sub_format
// then tells the sample form.
Chunk fmt(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits,
          std::optional<Extensible> ext = std::nullopt) {
  // Whole bytes per sample times channels: 3 channels of 24 bits give 9. The division rounds down,
  // so 12 bits count as one byte and 0 bits give an alignment of 0.
  uint16_t align = static_cast<uint16_t>(channels * (bits / 8));
  std::string body = le16(ext ? 0xFFFE : tag) + le16(channels) + le32(rate) + le32(rate * align) +
                     le16(align) + le16(bits);
  if (ext) {
    // The 22 is the number of bytes that follow it: 2 + 4 + 4 + 12. The literal needs its explicit
    // length because it begins with a zero byte, where a plain C string would already end.
    body += le16(22) + le16(ext->valid_bits) + le32(3) + le32(ext->sub_format) +
            std::string("\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 12);
  }
  return {"fmt ", body};
}

std::string i16s(std::initializer_list<int16_t> v) {
  std::string s;
  for (int16_t x : v) s += le16(static_cast<uint16_t>(x));
  return s;
}
std::string i24s(std::initializer_list<int32_t> v) {
  std::string s;
  // Dropping the top byte keeps the two's complement value as long as it fits in 24 bits: -8388608
  // is FF800000 and is stored as 00 00 80.
  for (int32_t x : v) s += le32(static_cast<uint32_t>(x)).substr(0, 3);
  return s;
}
std::string i32s(std::initializer_list<int32_t> v) {
  std::string s;
  for (int32_t x : v) s += le32(static_cast<uint32_t>(x));
  return s;
}
std::string f32s(std::initializer_list<float> v) {
  std::string s;
  for (float x : v) s += le32(std::bit_cast<uint32_t>(x));
  return s;
}

fs::path put(const fs::path& dir, const std::string& name, const std::string& bytes) {
  fs::path p = dir / name;
  // The temporary stream closes at the end of this statement, so the bytes have been handed to the
  // file before the path is returned. A file of the same name is truncated, which lets the loops
  // below reuse one name.
  std::ofstream(p, std::ios::binary) << bytes;
  return p;
}

// Integer samples are scaled by the full scale of their container: for u8, (255 - 128) / 128 =
// 0.9921875; for s16, 16384 / 32768 = 0.5. A mono file fills both sides, and channels past the
// second are left out, so the 1 in the three-channel case appears in neither list.
TEST(WavReader, DecodesEachSampleForm) {
  testing::TempDir dir;
  const Chunk list{"LIST", "INFOISFT\x05\0\0\0tovu\0"};  // odd-sized, so padded
  struct Case {
    std::string name;
    std::string bytes;
    uint32_t rate;
    std::vector<float> left, right;
  };
  // One step of a 24-bit sample. Scaling a 24-bit value by a power of two is exact in float, so
  // the expected values can be compared without a tolerance.
  const float k24 = 1.0f / 8388608.0f;
  Case cases[] = {
      {"u8 mono",
       riff({fmt(1, 1, 8000, 8), {"data", std::string("\x00\x80\xFF", 3)}}),
       8000,
       {-1.0f, 0.0f, 0.9921875f},
       {-1.0f, 0.0f, 0.9921875f}},
      {"s16 stereo after LIST",
       riff({fmt(1, 2, 44100, 16), list, {"data", i16s({-32768, 32767, 0, 16384})}}),
       44100,
       {-1.0f, 0.0f},
       {0.999969482421875f, 0.5f}},
      {"s24 stereo",
       riff({fmt(1, 2, 48000, 24), {"data", i24s({-8388608, 8388607, 1, -1})}}),
       48000,
       {-1.0f, 1.0f * k24},
       {8388607.0f * k24, -1.0f * k24}},
      {"s32 mono",
       riff({fmt(1, 1, 16000, 32), {"data", i32s({INT32_MIN, 1 << 30})}}),
       16000,
       {-1.0f, 0.5f},
       {-1.0f, 0.5f}},
      // Float samples are taken as stored, even outside [-1, 1].
      {"f32 stereo with fact",
       riff({fmt(3, 2, 24000, 32), {"fact", le32(1)}, {"data", f32s({0.25f, -3.0f})}}),
       24000,
       {0.25f},
       {-3.0f}},
      {"extensible s24, three channels",
       riff({fmt(1, 3, 44100, 24, Extensible{24, 1}),
             {"data", i24s({4194304, -4194304, 1, 0, 0, 0})}}),
       44100,
       {0.5f, 0.0f},
       {-0.5f, 0.0f}},
      {"extensible f32",
       riff({fmt(3, 1, 44100, 32, Extensible{32, 3}), {"data", f32s({0.75f})}}),
       44100,
       {0.75f},
       {0.75f}},
      // 20 valid bits, left-justified in 24: full scale stays full scale.
      {"extensible 20 of 24 bits",
       riff({fmt(1, 1, 44100, 24, Extensible{20, 1}), {"data", i24s({-8388608, 0x400000})}}),
       44100,
       {-1.0f, 0.5f},
       {-1.0f, 0.5f}},
      // A trailing partial frame is dropped.
      {"s16 stereo, odd sample count",
       riff({fmt(1, 2, 8000, 16), {"data", i16s({1, 2, 3})}}),
       8000,
       {1.0f / 32768},
       {2.0f / 32768}},
      {"s16 empty data", riff({fmt(1, 2, 8000, 16), {"data", ""}}), 8000, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_wav_f32(put(dir.path(), "x.wav", c.bytes));
    ASSERT_TRUE(read) << read.error().chain_text();
    EXPECT_EQ(read->sample_rate, c.rate);
    EXPECT_EQ(read->left, c.left);
    EXPECT_EQ(read->right, c.right);
    // The same file is opened again by the one-channel reader, which must agree with `left` for
    // stereo and wider files too.
    auto first = read_wav_first_channel(dir.path() / "x.wav");
    ASSERT_TRUE(first) << first.error().chain_text();
    EXPECT_EQ(first->sample_rate, c.rate);
    EXPECT_EQ(first->samples, c.left);
  }
}

// The full text is compared, so a change in the wording, or in which check refuses a file first,
// shows up here.
TEST(WavReader, RefusesBadFilesWithTheirTexts) {
  testing::TempDir dir;
  const std::string data{"data\x04\0\0\0\0\0\0\0", 12};
  // Lets a case supply a format body that fmt() would not make, such as a short one or one with a
  // contradictory alignment.
  auto with_fmt = [&](std::string body) {
    return riff({{"fmt ", std::move(body)}, {"data", "\0\0\0\0"}});
  };
  // This body is 16 bytes long, with the alignment at offset 12 and the bit depth at 14. Cutting
  // it at 14 loses the bit depth; an alignment of 4 contradicts the 2 that mono 16-bit samples
  // need.
  std::string pcm16 = fmt(1, 1, 8000, 16).body;
  struct Case {
    std::string name;
    std::string bytes;
    std::string text;  // after "opening <path>: "
  };
  // In the case cut by the end of the file, the fmt header promises 16 bytes and only 6 follow.
  // For the extensible A-law case the tag argument 1 is never written, so sub-format 6 is what
  // gets refused. Float files are refused in two ways: 64 bits are too many for the destination,
  // while 16 bits are not a supported form.
  Case cases[] = {
      {"empty file", "", "Ill-formed WAVE file: no RIFF tag found"},
      {"not RIFF", "RIFX" + riff({}).substr(4), "Ill-formed WAVE file: no RIFF tag found"},
      {"not WAVE", "RIFF\x04\0\0\0AVI ", "Ill-formed WAVE file: no WAVE tag found"},
      {"no chunks", riff({}), "Ill-formed WAVE file: no fmt chunk found"},
      {"data before fmt", riff({{"data", "\0\0"}, fmt(1, 1, 8000, 16)}),
       "Ill-formed WAVE file: no fmt chunk found"},
      {"no data", riff({fmt(1, 1, 8000, 16), {"LIST", "abcd"}}),
       "Ill-formed WAVE file: no data chunk found"},
      {"short fmt", with_fmt(pcm16.substr(0, 14)), "Ill-formed WAVE file: fmt chunk is too short"},
      {"fmt cut by the end of file", riff({}) + "fmt " + le32(16) + pcm16.substr(0, 6),
       "Ill-formed WAVE file: fmt chunk ends early"},
      {"no channels", riff({fmt(1, 0, 8000, 16), {"data", ""}}),
       "Ill-formed WAVE file: the file has no channels"},
      {"zero bits", riff({fmt(1, 1, 8000, 0), {"data", ""}}),
       "Ill-formed WAVE file: bits per sample is zero"},
      {"zero rate", riff({fmt(1, 1, 0, 16), {"data", ""}}),
       "Ill-formed WAVE file: sample rate is zero"},
      {"block align", with_fmt(pcm16.substr(0, 12) + le16(4) + le16(16)),
       "Ill-formed WAVE file: block align does not match the sample format"},
      {"valid bits above container", riff({fmt(1, 1, 8000, 16, Extensible{24, 1}), {"data", ""}}),
       "Ill-formed WAVE file: valid bits per sample exceed the container size"},
      {"ADPCM", riff({fmt(2, 1, 8000, 16), {"data", ""}}),
       "The wave format of the file is not supported."},
      {"64-bit float", riff({fmt(3, 1, 8000, 64), {"data", ""}}),
       "The sample has more bits than the destination type."},
      {"16-bit float", riff({fmt(3, 1, 8000, 16), {"data", ""}}),
       "The wave format of the file is not supported."},
      {"12-bit PCM", riff({fmt(1, 1, 8000, 12), {"data", ""}}),
       "The wave format of the file is not supported."},
      {"extensible A-law", riff({fmt(1, 1, 8000, 8, Extensible{8, 6}), {"data", ""}}),
       "The wave format of the file is not supported."},
      {"64-bit integers", riff({fmt(1, 1, 8000, 64), {"data", ""}}),
       "The sample has more bits than the destination type."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path p = put(dir.path(), "bad.wav", c.bytes);
    auto read = read_wav_f32(p);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().chain_text(), "opening " + p.string() + ": " + c.text);
    // chain_text() joins the context with its cause; plain_text() gives the context alone.
    EXPECT_EQ(read.error().plain_text(), "opening " + p.string());
  }
  // An error from the operating system gets the same "opening" prefix as an ill-formed header.
  fs::path missing = dir.path() / "missing.wav";
  auto read = read_wav_f32(missing);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().chain_text(),
            "opening " + missing.string() + ": No such file or directory (os error 2)");
}

// Many empty chunks before the format cost no read call each, reading the
// samples or only the header.
TEST(WavReader, ManyChunksCostNoReadEach) {
  testing::TempDir dir;
  // An empty chunk is just its 8-byte header, so 800,000 bytes lie ahead of the format.
  std::vector<Chunk> chunks(100000, Chunk{"junk", ""});
  chunks.push_back(fmt(1, 2, 8000, 16));
  chunks.push_back({"data", i16s({1, 2, 3, 4})});
  const fs::path p = put(dir.path(), "padded.wav", riff(chunks));
  // The counts are cumulative, so only the difference matters. It is taken tightly around the two
  // reader calls, after the file has been written.
  const testing::ReadCounts before = testing::reads_so_far();
  auto read = read_wav_f32(p);
  auto format = read_wav_format(p);
  const testing::ReadCounts after = testing::reads_so_far();
  ASSERT_TRUE(read && format);
  EXPECT_EQ(read->right, (std::vector<float>{2.0f / 32768, 4.0f / 32768}));
  EXPECT_EQ(format->frames(), 2u);
  EXPECT_LT(after.calls - before.calls, 500u);
}

TEST(WavReader, TruncatedDataFailsWhileReadingSamples) {
  testing::TempDir dir;
  std::string whole = riff({fmt(1, 2, 8000, 16), {"data", i16s({1, 2, 3, 4})}});
  // The data chunk states 8 bytes but keeps 5, one whole frame and a single byte of the next.
  fs::path p = put(dir.path(), "cut.wav", whole.substr(0, whole.size() - 3));
  auto read = read_wav_f32(p);
  ASSERT_FALSE(read);
  // There is no "opening" prefix here: the header is intact, so the failure comes only once
  // samples are read.
  EXPECT_EQ(read.error().chain_text(), "Ill-formed WAVE file: data chunk ends early");
  // The header alone still states the length.
  auto format = read_wav_format(p);
  ASSERT_TRUE(format);
  EXPECT_EQ(format->frames(), 2u);
}

// ffmpeg's own WAV output (a LIST chunk before the data; the extensible header
// for wide samples and more than two channels) in every sample form.
TEST(WavReader, ReadsFfmpegOutput) {
  testing::TempDir dir;
  const std::string tone = "0.125*sin(2*PI*440*t)";
  const std::string louder = "0.25*sin(2*PI*440*t)";
  struct Case {
    std::string codec;
    std::string channels;  // one expression per channel
    // One quantization step for the 8-bit and 16-bit forms, and roughly eight 24-bit steps for the
    // others.
    float tolerance;
  };
  Case cases[] = {
      {"pcm_s16le", tone + "|" + louder, 1.0f / 32768},
      {"pcm_u8", tone + "|" + louder, 1.0f / 128},
      {"pcm_s24le", tone + "|" + louder, 1e-6f},
      {"pcm_s32le", tone + "|" + louder, 1e-6f},
      {"pcm_f32le", tone + "|" + louder, 1e-6f},
      {"pcm_s16le", tone, 1.0f / 32768},
      {"pcm_s24le", tone + "|" + louder + "|-0.5", 1e-6f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.codec + " " + c.channels);
    // Two codecs occur twice and so share a file name; the -y option lets ffmpeg overwrite the
    // earlier output.
    fs::path p = dir.path() / (c.codec + ".wav");
    auto run = platform::run_process(
        "ffmpeg", {"-y", "-v", "error", "-f", "lavfi", "-i",
                   "aevalsrc=" + c.channels + ":s=48000:d=0.25", "-c:a", c.codec, p.string()});
    // The test needs a working ffmpeg and fails, rather than being skipped, without one.
    ASSERT_TRUE(run && run->exit_code == 0);
    std::string bytes = testing::read_file(p);
    // Confirms that the file really has a chunk to step over. A missing LIST gives npos, which
    // fails this comparison as well.
    ASSERT_LT(bytes.find("LIST"), bytes.find("data"));

    auto read = read_wav_f32(p);
    ASSERT_TRUE(read) << read.error().chain_text();
    EXPECT_EQ(read->sample_rate, 48000u);
    // 48000 frames per second for 0.25 seconds.
    ASSERT_EQ(read->frames(), 12000u);
    bool mono = c.channels == tone;
    for (size_t k = 0; k < read->frames(); ++k) {
      float s = static_cast<float>(std::sin(2 * M_PI * 440 * static_cast<double>(k) / 48000));
      // ASSERT rather than EXPECT, so a wrong decode stops at its first bad frame and does not
      // report thousands.
      ASSERT_NEAR(read->left[k], 0.125f * s, c.tolerance) << k;
      ASSERT_NEAR(read->right[k], (mono ? 0.125f : 0.25f) * s, c.tolerance) << k;
    }
  }
}

}  // namespace
}  // namespace tovu::audio
