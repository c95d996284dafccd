#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "audio/stereo_buffer.h"
#include "common/atomic_file.h"
#include "common/error.h"

namespace tovu::pipeline {

// A float sample as a 16-bit PCM value: clamped to [-1, 1], scaled by 32767
// and truncated toward zero; NaN gives 0.
int16_t pcm16_from_float(float sample);

// The writers give 16-bit PCM WAV files with the standard 44-byte header,
// written through the file's part name (see atomic_file.h).

Status<> write_wav_mono16(const std::filesystem::path& path, uint32_t sample_rate,
                          std::span<const float> samples);

Status<> write_wav_stereo16(const std::filesystem::path& path, const audio::StereoBuffer& buffer);

// A 16-bit PCM WAV file written a block of frames at a time, for tracks too
// long to hold whole. The frame count goes into the header first; commit()
// puts the file in place only once exactly that many frames were written. An
// uncommitted file is removed when dropped.
class WavStreamWriter {
 public:
  static Result<WavStreamWriter> create(const std::filesystem::path& path, uint32_t sample_rate,
                                        uint16_t channels, uint64_t frames);

  // The next frames, one span per channel, all equally long.
  Status<> write(std::span<const std::span<const float>> channels);
  Status<> commit();

 private:
  WavStreamWriter(AtomicFile file, std::string buffered, uint16_t channels, uint64_t frames)
      : file_(std::move(file)),
        out_(std::move(buffered)),
        channels_(channels),
        frames_left_(frames) {}

  AtomicFile file_;
  std::string out_;
  uint16_t channels_;
  uint64_t frames_left_;
};

}  // namespace tovu::pipeline
