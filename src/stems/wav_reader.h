#pragma once

#include <cstdint>
#include <optional>

#include "common/error.h"
#include "stems/media_file.h"
#include "stems/pcm.h"
#include "stems/stereo_audio.h"

namespace tovu::stems {

// How a RIFF WAVE file stores its samples and where they are.
struct WavLayout {
  // Absent when the file holds a codec the decoder set cannot decode.
  std::optional<PcmKind> kind;
  int channels = 0;
  uint32_t rate = 0;
  size_t block_align = 0;
  uint64_t data_offset = 0;
  uint64_t data_size = 0;

  uint64_t frames() const { return data_size / block_align; }
};

// Walks the chunks of the RIFF WAVE file that starts at `offset` of `file` to
// its format and data, failing on a rate of 0 or a codec without a decoder.
// A data chunk that runs past the end of the file is cut at the end.
Result<WavLayout> read_wav_layout(const MediaFile& file, uint64_t offset);

// Converts up to `frames` whole frames of the data from frame `first` on and
// appends them to `out`; returns how many it appended (fewer only where the
// file ends early).
Result<uint64_t> append_wav_frames(const MediaFile& file, const WavLayout& layout, uint64_t first,
                                   uint64_t frames, StereoAudio& out);

// Reads the RIFF WAVE file that starts at `offset` of `file`: walks its chunks
// to the format and the data, converts every whole frame of the data and
// appends it to `out`. Returns the file's sample rate. A data chunk that runs
// past the end of the file is read up to the end.
Result<uint32_t> decode_wav(const MediaFile& file, uint64_t offset, StereoAudio& out);

}  // namespace tovu::stems
