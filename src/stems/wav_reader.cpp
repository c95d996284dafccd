/*
 * Finds the format and sample data of a WAV file and appends its frames to a stereo buffer. The
 * chunk walk fills a layout and stops at the data chunk; read_wav_layout then refuses a zero rate
 * or a sample format without a decoder. append_wav_frames relies on such a checked layout to turn
 * frame numbers into file positions, so it can serve single blocks as well as the whole file that
 * decode_wav asks for.
 */
#include "stems/wav_reader.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "stems/decoder_errors.h"
#include "stems/forward_reader.h"
#include "stems/pcm.h"
#include "stems/sample_buffer.h"

namespace tovu::stems {
namespace {

constexpr size_t kFramesPerRead = 1 << 16;

// The common tail of the extensible format's sub-format identifiers.
constexpr unsigned char kSubFormatTail[12] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00,
                                              0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

uint16_t u16_at(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t u32_at(const unsigned char* p) {
  // Each byte is widened before its shift, so the top byte cannot run into the sign bit of an int.
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

Error refused(std::string_view detail) {
  return error_with_context("unrecognized audio format",
                            malformed_stream(fmt::format("wav: {}", detail)));
}

// An empty result is no error yet: parse_format stores it, and read_wav_layout reports it as an
// unsupported codec once the chunk walk has succeeded.
std::optional<PcmKind> pcm_kind(uint32_t tag, size_t sample_bytes) {
  switch (tag) {
    case 1:
      switch (sample_bytes) {
        case 1:
          return PcmKind::kU8;
        case 2:
          return PcmKind::kS16Le;
        case 3:
          return PcmKind::kS24Le;
        case 4:
          return PcmKind::kS32Le;
      }
      return std::nullopt;
    case 3:
      if (sample_bytes == 4) return PcmKind::kF32Le;
      if (sample_bytes == 8) return PcmKind::kF64Le;
      return std::nullopt;
    case 6:
      return sample_bytes == 1 ? std::optional(PcmKind::kALaw) : std::nullopt;
    case 7:
      return sample_bytes == 1 ? std::optional(PcmKind::kMuLaw) : std::nullopt;
  }
  return std::nullopt;
}

Status<> parse_format(const unsigned char* f, size_t size, WavLayout& layout) {
  if (size < 16) return refused("format chunk too short");
  uint32_t tag = u16_at(f);
  layout.channels = u16_at(f + 2);
  layout.rate = u32_at(f + 4);
  layout.block_align = u16_at(f + 12);
  unsigned bits = u16_at(f + 14);
  if (tag == 0xFFFE) {
    if (size < 40) return refused("extensible format chunk too short");
    // The extensible format keeps the real tag in the first 4 bytes of its sub-format identifier.
    // If the other 12 differ from the common tail, the tag becomes 0, which pcm_kind does not
    // know.
    tag = std::memcmp(f + 28, kSubFormatTail, sizeof kSubFormatTail) == 0 ? u32_at(f + 24) : 0;
  }
  if (layout.channels == 0) return refused("no channels");
  if (layout.block_align == 0 || layout.block_align % layout.channels != 0) {
    return refused("invalid block alignment");
  }
  // The stored width decides the sample kind, not the stated bits: 24-bit stereo with a block
  // alignment of 8 has 4 bytes a sample and is read as 32-bit integers.
  size_t sample_bytes = layout.block_align / layout.channels;
  if (bits == 0 || bits > 8 * sample_bytes) return refused("invalid bits per sample");
  layout.kind = pcm_kind(tag, sample_bytes);
  return {};
}

Error read_failure(int code) {
  return error_with_context("unrecognized audio format", Error(os_error_text(code)));
}

Result<WavLayout> read_layout(const MediaFile& file, uint64_t offset) {
  WavLayout layout;
  bool have_format = false;
  // Chunk headers are read through one buffer: a file of many tiny chunks
  // costs no read per chunk.
  ForwardReader reader(file);
  // Skips the 12 bytes of RIFF tag, size and WAVE tag.
  uint64_t pos = offset + 12;
  for (;;) {
    auto header = reader.at(pos, 8);
    if (!header) return read_failure(header.error());
    if (header->size() < 8) return refused("missing data chunk");
    uint32_t size = u32_at(header->data() + 4);
    uint64_t body = pos + 8;
    if (std::memcmp(header->data(), "fmt ", 4) == 0) {
      unsigned char f[40] = {};
      auto read = reader.at(body, std::min<size_t>(size, sizeof f));
      if (!read) return read_failure(read.error());
      std::copy(read->begin(), read->end(), f);
      // The size passed is what was really read, so a chunk cut off by the end of the file is
      // refused as too short.
      TOVU_TRY(parse_format(f, read->size(), layout));
      have_format = true;
    } else if (std::memcmp(header->data(), "data", 4) == 0) {
      if (!have_format) return refused("data chunk before format chunk");
      layout.data_offset = body;
      // The stated size may exceed the file: with the body at byte 44 of a 1044-byte file, a
      // stated 4000 becomes 1000.
      layout.data_size = std::min<uint64_t>(size, file.size() > body ? file.size() - body : 0);
      return layout;
    }
    // Chunks start on even offsets, so an odd size is followed by a pad byte: a body at 20 with
    // size 5 leads to 26. The 64-bit sum keeps a huge size from wrapping back into the file.
    pos = body + size + (size & 1);
  }
}

}  // namespace

Result<WavLayout> read_wav_layout(const MediaFile& file, uint64_t offset) {
  TOVU_ASSIGN(WavLayout layout, read_layout(file, offset));
  if (layout.rate == 0) return error_from_message("invalid sample rate 0");
  if (!layout.kind)
    return error_with_context("unsupported codec", unsupported_feature(kNoCodecDecoder));
  return layout;
}

Result<uint64_t> append_wav_frames(const MediaFile& file, const WavLayout& layout, uint64_t first,
                                   uint64_t frames, StereoAudio& out) {
  // A start past the end leaves 0 frames instead of wrapping: with 100 frames in the layout,
  // asking for 50 from 80 gives 20, and from 120 gives none.
  frames = std::min(frames, layout.frames() - std::min(first, layout.frames()));
  // Never more than the data holds: a wide frame times a whole read could be
  // gigabytes for a file of a few frames.
  std::vector<unsigned char> buffer(std::min<uint64_t>(kFramesPerRead, frames) *
                                    layout.block_align);
  const size_t before = out.left.size();
  uint64_t pos = layout.data_offset + first * layout.block_align;
  uint64_t end = pos + frames * layout.block_align;
  while (pos < end) {
    // Both the buffer size and the remaining length are whole numbers of frames, so each full read
    // starts and ends on a frame boundary.
    size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), end - pos));
    auto got = file.read_at(pos, buffer.data(), want);
    if (!got) return error_with_context("reading audio packet", Error(os_error_text(got.error())));
    if (*got == 0) break;
    // The kind is dereferenced unchecked, so the layout must have passed read_wav_layout.
    TOVU_TRY(append_pcm(*layout.kind, buffer.data(), *got, layout.channels, layout.rate, out));
    pos += *got;
    if (*got < want) break;
  }
  // May be fewer than asked for if the file ended early; StereoBlocks::read treats that as an
  // error, while decode_wav keeps what it got.
  return out.left.size() - before;
}

Result<uint32_t> decode_wav(const MediaFile& file, uint64_t offset, StereoAudio& out) {
  TOVU_ASSIGN(WavLayout layout, read_wav_layout(file, offset));
  reserve_samples(out.left, out.left.size() + layout.frames());
  reserve_samples(out.right, out.right.size() + layout.frames());
  TOVU_TRY(append_wav_frames(file, layout, 0, layout.frames(), out));
  return layout.rate;
}

}  // namespace tovu::stems
