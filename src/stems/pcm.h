#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/error.h"
#include "stems/stereo_audio.h"

namespace tovu::stems {

// The PCM codecs the decoder set reads; A-law and mu-law expand to signed
// 16-bit blocks.
enum class PcmKind {
  kS32Le,
  kS32Be,
  kS24Le,
  kS24Be,
  kS16Le,
  kS16Be,
  kS8,
  kU32Le,
  kU32Be,
  kU24Le,
  kU24Be,
  kU16Le,
  kU16Be,
  kU8,
  kF32Le,
  kF32Be,
  kF64Le,
  kF64Be,
  kALaw,
  kMuLaw,
};

size_t pcm_sample_bytes(PcmKind kind);

// Appends every whole frame of interleaved samples to `out`, left from channel
// 0, right from channel 1 (channel 0 again for one channel). Kinds without a
// conversion to f32 (signed 8-bit, unsigned wider than 8 bits) fail the decode.
Status<> append_pcm(PcmKind kind, const unsigned char* bytes, size_t size, int channels,
                    uint32_t rate, StereoAudio& out);

// The conversions of decoded sample codes to f32.
inline float from_s16(int16_t v) { return static_cast<float>(v) / 32767.0f; }
inline float from_s24(int32_t v) { return static_cast<float>(v) / 8388607.0f; }
inline float from_s32(int32_t v) { return static_cast<float>(v) * 0x1p-31f; }
inline float from_u8(uint8_t v) {
  return static_cast<float>(static_cast<int>(v) - 128) * 0.0078125f;
}

// "unsupported sample format {}" for a block of that rate and channel count.
Error unsupported_sample_format(uint32_t rate, int channels);

// Grows both channels by `frames` and fills them from byte pointers that step
// by `stride` bytes, through `load` (a byte pointer -> f32).
template <typename Load>
void append_frames(StereoAudio& out, size_t frames, const unsigned char* left,
                   const unsigned char* right, size_t stride, Load load) {
  size_t at = out.left.size();
  out.left.resize(at + frames);
  out.right.resize(at + frames);
  float* l = out.left.data() + at;
  float* r = out.right.data() + at;
  for (size_t i = 0; i < frames; ++i) {
    l[i] = load(left + i * stride);
    r[i] = load(right + i * stride);
  }
}

}  // namespace tovu::stems
