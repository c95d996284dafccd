#pragma once

#include <cstdint>

#include "common/error.h"
#include "stems/media_file.h"
#include "stems/stereo_audio.h"

namespace tovu::stems {

// Reads the RIFF WAVE file that starts at `offset` of `file`: walks its chunks
// to the format and the data, converts every whole frame of the data and
// appends it to `out`. Returns the file's sample rate. A data chunk that runs
// past the end of the file is read up to the end.
Result<uint32_t> decode_wav(const MediaFile& file, uint64_t offset, StereoAudio& out);

}  // namespace tovu::stems
