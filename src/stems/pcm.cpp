/*
 * Turns blocks of interleaved PCM into stereo float samples. append_pcm derives the frame count
 * from the block size, then picks a loader for the sample kind and hands it to append_frames,
 * which walks the block once for both channels. Companded kinds go through tables of 256 floats,
 * built on first use; the other supported kinds are converted sample by sample.
 */
#include "stems/pcm.h"

#include <array>
#include <bit>
#include <cstring>

namespace tovu::stems {
namespace {

// Copies the bytes because p may be unaligned for T. The value is right as it stands on a
// little-endian host.
template <typename T>
T load_le(const unsigned char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Reverses the bytes, then loads them as little-endian.
template <typename T>
T load_be(const unsigned char* p) {
  unsigned char b[sizeof(T)];
  for (size_t i = 0; i < sizeof(T); ++i) b[i] = p[sizeof(T) - 1 - i];
  return load_le<T>(b);
}

// Takes the lowest byte first. The value is moved to the top of the word and shifted back, which
// copies its sign bit down: FF FF FF becomes FFFFFF00 and then -1.
int32_t s24(uint32_t b0, uint32_t b1, uint32_t b2) {
  return static_cast<int32_t>((b0 | (b1 << 8) | (b2 << 16)) << 8) >> 8;
}

// Expands one A-law code. The XOR undoes the bit inversion of the format, and a set top bit then
// means positive. Code D5 becomes 80, segment 0, and gives 8; code AA becomes FF, segment 7, and
// gives (240 + 264) << 6 = 32256.
int alaw_to_linear(uint8_t a) {
  a ^= 0x55;
  int t = (a & 0x0F) << 4;
  int segment = (a & 0x70) >> 4;
  if (segment == 0) {
    t += 8;
  } else {
    t += 0x108;
    t <<= segment - 1;
  }
  return (a & 0x80) ? t : -t;
}

// Expands one mu-law code, which is stored inverted. The bias 0x84 is added before the shift and
// taken off after it, so FF gives 0, while 00 gives 132 - (252 << 7) = -32124.
int mulaw_to_linear(uint8_t u) {
  u = static_cast<uint8_t>(~u);
  int t = (((u & 0x0F) << 3) + 0x84) << ((u & 0x70) >> 4);
  return (u & 0x80) ? (0x84 - t) : (t - 0x84);
}

using CompandTable = std::array<float, 256>;

// Each expansion function gets its own table, and the static initialiser runs once even when
// threads race to it.
template <int (*Expand)(uint8_t)>
const CompandTable& compand_table() {
  static const CompandTable table = [] {
    CompandTable t{};
    for (int i = 0; i < 256; ++i)
      t[i] = from_s16(static_cast<int16_t>(Expand(static_cast<uint8_t>(i))));
    return t;
  }();
  return table;
}

template <typename Load>
void append(const unsigned char* bytes, size_t frames, int channels, size_t sample_bytes,
            StereoAudio& out, Load load) {
  // Mono reads the same sample for both sides. Channels past the second are stepped over by the
  // stride.
  const unsigned char* right = bytes + (channels >= 2 ? sample_bytes : 0);
  append_frames(out, frames, bytes, right, sample_bytes * channels, load);
}

}  // namespace

size_t pcm_sample_bytes(PcmKind kind) {
  switch (kind) {
    case PcmKind::kS32Le:
    case PcmKind::kS32Be:
    case PcmKind::kU32Le:
    case PcmKind::kU32Be:
    case PcmKind::kF32Le:
    case PcmKind::kF32Be:
      return 4;
    case PcmKind::kS24Le:
    case PcmKind::kS24Be:
    case PcmKind::kU24Le:
    case PcmKind::kU24Be:
      return 3;
    case PcmKind::kS16Le:
    case PcmKind::kS16Be:
    case PcmKind::kU16Le:
    case PcmKind::kU16Be:
      return 2;
    case PcmKind::kF64Le:
    case PcmKind::kF64Be:
      return 8;
    case PcmKind::kS8:
    case PcmKind::kU8:
    case PcmKind::kALaw:
    case PcmKind::kMuLaw:
      return 1;
  }
  // Reached only for a value that is none of the enumerators.
  return 1;
}

Error unsupported_sample_format(uint32_t rate, int channels) {
  std::string layout = channels == 1   ? "mono"
                       : channels == 2 ? "stereo"
                                       : fmt::format("{} channels", channels);
  return error_from_format("unsupported sample format {} Hz, {}", rate, layout);
}

Status<> append_pcm(PcmKind kind, const unsigned char* bytes, size_t size, int channels,
                    uint32_t rate, StereoAudio& out) {
  size_t sb = pcm_sample_bytes(kind);
  // Channels must be at least 1, as it is part of the divisor. Division drops an incomplete last
  // frame: 10 bytes of 16-bit stereo give 2 frames.
  size_t frames = size / (sb * static_cast<size_t>(channels));
  auto run = [&](auto load) { append(bytes, frames, channels, sb, out, load); };
  switch (kind) {
    case PcmKind::kS16Le:
      // The divisor is 32767, so the lowest code, -32768, lands slightly below -1.
      run([](const unsigned char* p) { return from_s16(load_le<int16_t>(p)); });
      break;
    case PcmKind::kS16Be:
      run([](const unsigned char* p) { return from_s16(load_be<int16_t>(p)); });
      break;
    case PcmKind::kS24Le:
      run([](const unsigned char* p) { return from_s24(s24(p[0], p[1], p[2])); });
      break;
    case PcmKind::kS24Be:
      // Passing the bytes in reverse gives s24 its lowest byte first.
      run([](const unsigned char* p) { return from_s24(s24(p[2], p[1], p[0])); });
      break;
    case PcmKind::kS32Le:
      run([](const unsigned char* p) { return from_s32(load_le<int32_t>(p)); });
      break;
    case PcmKind::kS32Be:
      run([](const unsigned char* p) { return from_s32(load_be<int32_t>(p)); });
      break;
    case PcmKind::kU8:
      run([](const unsigned char* p) { return from_u8(*p); });
      break;
    case PcmKind::kF32Le:
      run([](const unsigned char* p) { return load_le<float>(p); });
      break;
    case PcmKind::kF32Be:
      run([](const unsigned char* p) { return load_be<float>(p); });
      break;
    case PcmKind::kF64Le:
      run([](const unsigned char* p) { return static_cast<float>(load_le<double>(p)); });
      break;
    case PcmKind::kF64Be:
      run([](const unsigned char* p) { return static_cast<float>(load_be<double>(p)); });
      break;
    case PcmKind::kALaw:
      // The table is looked up once, at capture, and not again for each sample.
      run([t = compand_table<alaw_to_linear>().data()](const unsigned char* p) { return t[*p]; });
      break;
    case PcmKind::kMuLaw:
      run([t = compand_table<mulaw_to_linear>().data()](const unsigned char* p) { return t[*p]; });
      break;
    // These kinds fail before anything is appended, so out keeps its length.
    case PcmKind::kS8:
    case PcmKind::kU16Le:
    case PcmKind::kU16Be:
    case PcmKind::kU24Le:
    case PcmKind::kU24Be:
    case PcmKind::kU32Le:
    case PcmKind::kU32Be:
      return unsupported_sample_format(rate, channels);
  }
  return {};
}

}  // namespace tovu::stems
