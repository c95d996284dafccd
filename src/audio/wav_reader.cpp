/*
 * Decodes WAV files into float samples, whole or a block at a time. Every function that takes a
 * path to read goes through open_wav, which walks the chunks until the buffered reader stands at
 * the first sample, so the rest is a sequential read of sample bytes. These are fetched in blocks
 * of at most 64 KiB holding whole frames or samples, and decode_block turns them into floats,
 * relying on the widths parse_fmt lets through. Reads by frame fail on a data chunk shorter than
 * declared, while the interleaved read keeps the samples it got.
 */
#include "audio/wav_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "common/text.h"

namespace tovu::audio {

namespace fs = std::filesystem;

namespace {

// Codes from the start of the fmt chunk. With the extensible one the real code stands in the
// sub-format at byte 24, and parse_fmt takes it from there.
constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatFloat = 3;
constexpr uint16_t kFormatExtensible = 0xFFFE;
// The bytes after the format code in the sub-format GUID of an extensible file.
constexpr unsigned char kSubFormatTail[12] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00,
                                              0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t le32(const unsigned char* p) {
  // Each byte is widened to unsigned before its shift: a top byte of 0x80 or more shifted by 24
  // would not fit in an int.
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Reads through a buffer, so that walking many small chunks costs no system
// call each.
class FileReader {
 public:
  static Result<FileReader, WavError> open(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return WavError::io(errno);
    return FileReader(fd);
  }
  // The source's descriptor becomes -1 so that only one of the two readers closes it. The place in
  // the buffer moves too, as parsing the header usually leaves sample bytes waiting there.
  FileReader(FileReader&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)),
        buffer_(std::move(other.buffer_)),
        at_(other.at_),
        held_(other.held_) {}
  FileReader& operator=(FileReader&&) = delete;
  ~FileReader() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Reads up to `count` bytes; fewer only at the end of the file.
  Result<size_t, WavError> read(void* buffer, size_t count) {
    auto* out = static_cast<char*>(buffer);
    size_t done = 0;
    while (done < count) {
      // Refills happen only once the buffer is used up, so bytes come out in file order. With 5
      // bytes held, a read of 12 copies 5, refills and copies 7.
      if (at_ == held_) {
        // A large read goes straight to the caller's buffer.
        if (count - done >= buffer_.size()) {
          TOVU_ASSIGN(size_t n, read_fd(out + done, count - done));
          return done + n;
        }
        TOVU_ASSIGN(held_, read_fd(buffer_.data(), buffer_.size()));
        at_ = 0;
        if (held_ == 0) break;
      }
      size_t n = std::min(count - done, held_ - at_);
      std::memcpy(out + done, buffer_.data() + at_, n);
      at_ += n;
      done += n;
    }
    return done;
  }

  // Moves past bytes without reading them: first within the buffer, then by seeking over what the
  // buffer does not hold. The descriptor already stands at the end of the buffered bytes, so these
  // are taken off the count first. Seeking past the end of a file succeeds, and the next read then
  // returns nothing.
  Status<WavError> skip(uint64_t count) {
    if (count <= held_ - at_) {
      at_ += static_cast<size_t>(count);
      return {};
    }
    count -= held_ - at_;
    at_ = held_ = 0;
    if (::lseek(fd_, static_cast<off_t>(count), SEEK_CUR) < 0) return WavError::io(errno);
    return {};
  }

  // The bytes between the read position and the end of the file.
  uint64_t remaining() const {
    // The descriptor runs ahead of the caller by the unread part of the buffer, which is added
    // back. A file whose size or position cannot be had gives 0, so callers may use this only as
    // an estimate.
    struct stat st;
    off_t pos = ::lseek(fd_, 0, SEEK_CUR);
    if (::fstat(fd_, &st) != 0 || pos < 0 || st.st_size < pos) return 0;
    return static_cast<uint64_t>(st.st_size - pos) + (held_ - at_);
  }

 private:
  explicit FileReader(int fd) : fd_(fd), buffer_(8 << 10) {}

  // One system call may return fewer bytes than asked for, so this repeats until the count is met
  // or the file ends. A short result therefore means the end of the file, which the callers rely
  // on.
  Result<size_t, WavError> read_fd(char* out, size_t count) {
    size_t done = 0;
    while (done < count) {
      ssize_t n = ::read(fd_, out + done, count - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return WavError::io(errno);
      }
      if (n == 0) break;
      done += static_cast<size_t>(n);
    }
    return done;
  }

  int fd_;
  std::vector<char> buffer_;
  size_t at_ = 0;    // the next unread byte of the buffer
  size_t held_ = 0;  // the bytes the buffer holds
};

// `size` is the length the chunk declares, while `body` holds at most its first 40 bytes. The
// checks here guarantee that channels and sample width are not zero, which the divisions in
// WavFormat need.
Result<WavFormat, WavError> parse_fmt(const unsigned char* body, uint32_t size) {
  if (size < 16) return WavError::ill_formed("fmt chunk is too short");
  uint16_t tag = le16(body);
  WavFormat format;
  format.channels = le16(body + 2);
  format.sample_rate = le32(body + 4);
  uint16_t block_align = le16(body + 12);
  format.container_bits = le16(body + 14);
  if (format.channels == 0) return WavError::ill_formed("the file has no channels");
  if (format.container_bits == 0) return WavError::ill_formed("bits per sample is zero");
  if (format.sample_rate == 0) return WavError::ill_formed("sample rate is zero");

  if (tag == kFormatExtensible) {
    if (size < 40) return WavError::ill_formed("fmt chunk is too short");
    uint16_t valid_bits = le16(body + 18);
    if (valid_bits > format.container_bits) {
      return WavError::ill_formed("valid bits per sample exceed the container size");
    }
    if (std::memcmp(body + 28, kSubFormatTail, sizeof kSubFormatTail) != 0) {
      return WavError::unsupported();
    }
    uint32_t code = le32(body + 24);
    // The whole 32-bit code is compared before it is narrowed: 0x00010001 would otherwise be cut
    // to 1 and pass for PCM. The value 0 ends in the unsupported branch below.
    tag = code == kFormatPcm || code == kFormatFloat ? static_cast<uint16_t>(code) : 0;
  }
  if (tag == kFormatFloat) {
    format.is_float = true;
    if (format.container_bits > 32) return WavError::too_wide();
    if (format.container_bits != 32) return WavError::unsupported();
  } else if (tag == kFormatPcm) {
    // Only 8, 16, 24 and 32 bits get past these two checks, the widths decode_block handles. Width
    // is tested first, so 64 bits is reported as too wide and 12 as unsupported.
    if (format.container_bits > 32) return WavError::too_wide();
    if (format.container_bits % 8 != 0) return WavError::unsupported();
  } else {
    return WavError::unsupported();
  }
  // Later code computes the frame size from channels and width, so the header must agree: 24-bit
  // stereo needs 2 * 3 = 6.
  if (block_align != static_cast<uint32_t>(format.channels) * (format.container_bits / 8u)) {
    return WavError::ill_formed("block align does not match the sample format");
  }
  return format;
}

// Walks the RIFF chunks up to the data chunk and leaves the reader at its first
// sample. Chunks other than "fmt " and "data" (LIST, fact, ...) are passed over.
Result<WavFormat, WavError> parse_header(FileReader& in) {
  unsigned char riff[12];
  TOVU_ASSIGN(size_t n, in.read(riff, sizeof riff));
  if (n < 4 || std::memcmp(riff, "RIFF", 4) != 0) return WavError::ill_formed("no RIFF tag found");
  if (n < 12 || std::memcmp(riff + 8, "WAVE", 4) != 0) {
    return WavError::ill_formed("no WAVE tag found");
  }
  std::optional<WavFormat> format;
  for (;;) {
    unsigned char head[8];
    TOVU_ASSIGN(size_t got, in.read(head, sizeof head));
    if (got < sizeof head) {
      return WavError::ill_formed(format ? "no data chunk found" : "no fmt chunk found");
    }
    uint32_t size = le32(head + 4);
    // A chunk of odd length is followed by a padding byte that its size does not count: a size of
    // 7 takes up 8 bytes. The sum is 64-bit so that the largest size does not wrap to 0.
    uint64_t padded = static_cast<uint64_t>(size) + (size & 1u);
    if (std::memcmp(head, "data", 4) == 0) {
      // The samples cannot be interpreted without a format, so fmt has to come before data.
      if (!format) return WavError::ill_formed("no fmt chunk found");
      format->data_bytes = size;
      return *format;
    }
    if (std::memcmp(head, "fmt ", 4) == 0) {
      unsigned char body[40] = {};
      size_t want = std::min<size_t>(size, sizeof body);
      TOVU_ASSIGN(size_t body_got, in.read(body, want));
      if (body_got < want) return WavError::ill_formed("fmt chunk ends early");
      TOVU_ASSIGN(format, parse_fmt(body, size));
      // Leaves only the part of the chunk not yet read, padding included: a size of 41 pads to 42,
      // less the 40 read, so 2 bytes are skipped.
      padded -= want;
    }
    TOVU_TRY(in.skip(padded));
  }
}

// Where decoded frames go: the first channel always, the second when `right`
// is given (the first again for a mono file).
struct Channels {
  std::vector<float>& left;
  std::vector<float>* right;
};

template <typename Decode>
void decode_frames(const unsigned char* bytes, size_t frames, const WavFormat& format,
                   Decode decode, Channels out) {
  size_t sample_bytes = format.container_bits / 8u;
  size_t frame_bytes = sample_bytes * format.channels;
  // Offset of the second channel within a frame. For mono it is 0, so the right channel repeats
  // the left. Further channels are stepped over by frame_bytes.
  size_t second = format.channels > 1 ? sample_bytes : 0;
  for (size_t k = 0; k < frames; ++k) {
    const unsigned char* frame = bytes + k * frame_bytes;
    out.left.push_back(decode(frame));
    if (out.right != nullptr) out.right->push_back(decode(frame + second));
  }
}

void decode_block(const unsigned char* bytes, size_t frames, const WavFormat& format,
                  Channels out) {
  // The container width gives the scale: samples narrower than their container
  // (extensible files) are stored left-justified.
  const float scale = 1.0f / static_cast<float>(uint64_t{1} << (format.container_bits - 1));
  // Float samples are passed on as stored, neither scaled nor clamped, so they may lie outside
  // [-1, 1].
  if (format.is_float) {
    decode_frames(
        bytes, frames, format, [](const unsigned char* p) { return std::bit_cast<float>(le32(p)); },
        out);
    return;
  }
  switch (format.container_bits) {
    // 8-bit samples are unsigned with silence at 128: byte 0 gives -1 and byte 255 gives 127/128.
    case 8:
      decode_frames(
          bytes, frames, format,
          [scale](const unsigned char* p) { return static_cast<float>(p[0] - 128) * scale; }, out);
      break;
    case 16:
      decode_frames(
          bytes, frames, format,
          [scale](const unsigned char* p) {
            return static_cast<float>(static_cast<int16_t>(le16(p))) * scale;
          },
          out);
      break;
    case 24:
      decode_frames(
          bytes, frames, format,
          [scale](const unsigned char* p) {
            int32_t v = p[0] | p[1] << 8 | p[2] << 16;
            // Extends the sign of a 24-bit value: 0xFFFFFF becomes -1, and 0x800000 becomes
            // -8388608, which scales to -1.0.
            if (v & 0x800000) v -= 0x1000000;
            return static_cast<float>(v) * scale;
          },
          out);
      break;
    // Only 32-bit integers arrive here. A float cannot hold all their digits, so the largest one
    // rounds up to exactly 1.0.
    default:
      decode_frames(
          bytes, frames, format,
          [scale](const unsigned char* p) {
            return static_cast<float>(static_cast<int32_t>(le32(p))) * scale;
          },
          out);
      break;
  }
}

struct OpenWav {
  FileReader in;
  WavFormat format;
};

Result<OpenWav, WavError> open_wav(const fs::path& path) {
  TOVU_ASSIGN(FileReader in, FileReader::open(path));
  TOVU_ASSIGN(WavFormat format, parse_header(in));
  return OpenWav{std::move(in), format};
}

}  // namespace

Result<WavFormat, WavError> read_wav_format(const fs::path& path) {
  TOVU_ASSIGN(OpenWav wav, open_wav(path));
  return wav.format;
}

namespace {

Error opening_error(const fs::path& path, WavError error) {
  return error_with_context("opening " + utf8_lossy(path.string()), wrap_wav_error(error));
}

// Reads the next `frames` whole frames into `out`; with `to_end`, also the
// bytes of a partial frame after them, which are not decoded.
Status<> read_frames(FileReader& in, const WavFormat& format, uint64_t frames, bool to_end,
                     Channels out) {
  const size_t frame_bytes = static_cast<size_t>(format.channels) * (format.container_bits / 8u);
  uint64_t left_to_read = frames * frame_bytes;
  // Covers whole samples left over after the last whole frame, so that a file cut off within them
  // still fails. With 10 data bytes of 16-bit stereo there are 5 samples but 2 frames, and 10 - 8
  // = 2 bytes are added.
  if (to_end) {
    left_to_read += format.samples() * (format.container_bits / 8u) - format.frames() * frame_bytes;
  }
  // The block is a multiple of the frame size, so no frame straddles two blocks: 6-byte frames
  // give 10922 * 6 = 65532 bytes.
  std::vector<unsigned char> block(frame_bytes * std::max<size_t>(1, 65536 / frame_bytes));
  while (left_to_read > 0) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(block.size(), left_to_read));
    auto got = in.read(block.data(), want);
    if (!got) return wrap_wav_error(got.error());
    if (*got < want) return wrap_wav_error(WavError::ill_formed("data chunk ends early"));
    // The division drops a partial frame at the end of the last block. Frames of earlier blocks
    // stay in `out` if a later block fails.
    decode_block(block.data(), want / frame_bytes, format, out);
    left_to_read -= want;
  }
  return {};
}

// Reads every whole frame of the file into `out`; the sample rate is returned.
Result<uint32_t> read_samples(const fs::path& path, Channels out) {
  auto opened = open_wav(path);
  if (!opened) return opening_error(path, opened.error());
  auto& [in, format] = opened.value();

  const size_t frame_bytes = static_cast<size_t>(format.channels) * (format.container_bits / 8u);
  // The header's length is not trusted for the allocation: the file may be shorter.
  size_t expected = static_cast<size_t>(std::min(format.frames(), in.remaining() / frame_bytes));
  out.left.reserve(expected);
  if (out.right != nullptr) out.right->reserve(expected);
  TOVU_TRY(read_frames(in, format, format.frames(), true, out));
  return format.sample_rate;
}

}  // namespace

Result<InterleavedSamples, WavError> read_wav_interleaved(const fs::path& path) {
  TOVU_ASSIGN(OpenWav wav, open_wav(path));
  auto& [in, format] = wav;
  const size_t sample_bytes = format.container_bits / 8u;
  // Decoding one sample at a time as a one-channel stream keeps every channel.
  WavFormat single = format;
  // The copy changes only how decode_block steps through the bytes. The result carries the file's
  // own format, whose length is the declared one even if fewer samples are found.
  single.channels = 1;
  InterleavedSamples out{format, {}};
  // The header's length is not trusted for the allocation: the file may be shorter.
  out.samples.reserve(
      static_cast<size_t>(std::min(format.samples(), in.remaining() / sample_bytes)));

  uint64_t left_to_read = format.samples() * sample_bytes;
  std::vector<unsigned char> block(sample_bytes * std::max<size_t>(1, 65536 / sample_bytes));
  while (left_to_read > 0) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(block.size(), left_to_read));
    TOVU_ASSIGN(size_t got, in.read(block.data(), want));
    // Decoded before the shortfall is looked at, so a cut-off file keeps the samples of its last
    // block. The division drops an incomplete final sample, but the last frame may lack some
    // channels.
    decode_block(block.data(), got / sample_bytes, single, Channels{out.samples, nullptr});
    if (got < want) {
      if (out.samples.empty()) return WavError::ill_formed("data chunk ends early");
      break;
    }
    left_to_read -= want;
  }
  return out;
}

Result<StereoBuffer> read_wav_f32(const fs::path& path) {
  StereoBuffer out;
  TOVU_ASSIGN(out.sample_rate, read_samples(path, Channels{out.left, &out.right}));
  return out;
}

Result<MonoBuffer> read_wav_first_channel(const fs::path& path) {
  MonoBuffer out;
  TOVU_ASSIGN(out.sample_rate, read_samples(path, Channels{out.samples, nullptr}));
  return out;
}

struct WavBlockReader::State {
  FileReader in;
  WavFormat format;
  // Frames handed out so far, never more than format.frames(), so the subtraction in read() cannot
  // wrap.
  uint64_t next = 0;
};

WavBlockReader::WavBlockReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here because destroying the unique_ptr needs the full definition of State. A
// moved-from reader holds no State, so format() and read() must not be called on it.
WavBlockReader::WavBlockReader(WavBlockReader&&) noexcept = default;
WavBlockReader::~WavBlockReader() = default;

Result<WavBlockReader> WavBlockReader::open(const fs::path& path) {
  auto opened = open_wav(path);
  if (!opened) return opening_error(path, opened.error());
  return WavBlockReader(std::make_unique<State>(State{std::move(opened->in), opened->format, 0}));
}

const WavFormat& WavBlockReader::format() const { return state_->format; }

Status<> WavBlockReader::read(size_t count, StereoBuffer& out) {
  State& s = *state_;
  // Limits the request to what is left: 1000 frames read 300 at a time come as 300, 300, 300 and
  // 100.
  const uint64_t frames = std::min<uint64_t>(count, s.format.frames() - s.next);
  // Clearing keeps the capacity, so a caller that passes the same buffer for each block avoids
  // allocating the samples anew.
  out.left.clear();
  out.right.clear();
  out.sample_rate = s.format.sample_rate;
  s.next += frames;
  return read_frames(s.in, s.format, frames, s.next == s.format.frames(),
                     Channels{out.left, &out.right});
}

}  // namespace tovu::audio
