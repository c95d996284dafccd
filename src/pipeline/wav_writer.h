#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "audio/stereo_buffer.h"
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

}  // namespace tovu::pipeline
