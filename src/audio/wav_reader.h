#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "audio/stereo_buffer.h"
#include "audio/wav_error.h"
#include "common/error.h"

namespace tovu::audio {

// What a WAV file's header says about its samples.
struct WavFormat {
  uint16_t channels = 0;
  uint32_t sample_rate = 0;
  // Bits each sample occupies in the file (8, 16, 24 or 32).
  uint16_t container_bits = 0;
  bool is_float = false;
  uint32_t data_bytes = 0;

  uint64_t samples() const { return data_bytes / (container_bits / 8u); }
  // Whole frames only: a trailing partial frame does not count.
  uint64_t frames() const { return samples() / channels; }
};

// Reads the header of a WAV file (walking its chunks up to the data chunk)
// without reading the samples.
Result<WavFormat, WavError> read_wav_format(const std::filesystem::path& path);

// Reads a whole WAV file as 32-bit float samples: integer samples scaled by
// 1 / 2^(bits - 1), float samples as stored. A mono file gives two equal
// channels; channels beyond the second are dropped.
Result<StereoBuffer> read_wav_f32(const std::filesystem::path& path);

// The first channel of a WAV file and its sample rate.
struct MonoBuffer {
  std::vector<float> samples;
  uint32_t sample_rate = 0;
};

// Reads only the first channel of a WAV file, converted and failing as
// read_wav_f32 does: a caller that needs one channel holds no copy of another.
Result<MonoBuffer> read_wav_first_channel(const std::filesystem::path& path);

// Every sample of a WAV file, all channels interleaved in file order,
// converted as read_wav_f32 does.
struct InterleavedSamples {
  WavFormat format;
  std::vector<float> samples;
};

// Reads every sample the data chunk declares. A data chunk that stops early
// (a cut-off recording) is read up to its last whole sample, provided there
// is one; with none it fails. Errors carry no context of their own.
Result<InterleavedSamples, WavError> read_wav_interleaved(const std::filesystem::path& path);

// A WAV file read front to back a block of frames at a time, converted and
// failing as read_wav_f32 does, for tracks too long to hold whole.
class WavBlockReader {
 public:
  static Result<WavBlockReader> open(const std::filesystem::path& path);
  WavBlockReader(WavBlockReader&&) noexcept;
  WavBlockReader& operator=(WavBlockReader&&) = delete;
  ~WavBlockReader();

  const WavFormat& format() const;

  // Replaces `out` with the next `count` frames (fewer at the end).
  Status<> read(size_t count, StereoBuffer& out);

 private:
  struct State;
  explicit WavBlockReader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tovu::audio
