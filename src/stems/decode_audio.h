#pragma once

#include <filesystem>

#include "common/error.h"
#include "stems/stereo_audio.h"

namespace tovu::stems {

// Decodes the first audio track of any file the decoder set reads (found by
// content, never by name) into 44100 Hz stereo: channel 0 to the left, channel
// 1 to the right (channel 0 again for mono), other rates resampled.
Result<StereoAudio> decode_audio_file(const std::filesystem::path& path);

}  // namespace tovu::stems
