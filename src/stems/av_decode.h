#pragma once

#include <cstdint>

#include "common/error.h"
#include "stems/content_probe.h"
#include "stems/media_file.h"
#include "stems/stereo_audio.h"

namespace tovu::stems {

// Decodes the first audio track of the container the probe found, reading the
// file from where the container starts. Only the whitelisted codecs are
// decoded (AAC, ALAC, FLAC, MP3, Vorbis through libavcodec; PCM by our own
// conversion); any other codec fails as unsupported. Returns the track's rate.
Result<uint32_t> decode_container(const MediaFile& file, const ProbedContainer& probed,
                                  StereoAudio& out);

}  // namespace tovu::stems
