#pragma once

#include <cstdint>

#include "common/error.h"
#include "stems/media_file.h"

namespace tovu::stems {

// The containers the decoder set reads, in their order of preference when two
// could start at the same position.
enum class Container { kAdts, kFlac, kMp4, kMpegLayer1, kMpegLayer2, kMpegLayer3, kWav, kOgg };

struct ProbedContainer {
  Container container;
  // Where the container starts: behind any ID3v2 tags and leading junk.
  uint64_t offset = 0;
};

// Scans the file's content (never its name) for the start of a known container,
// skipping ID3v2 tags. Nothing found within the scan limit fails with the
// decoder set's probe error; a read failure ends the scan the same way.
Result<ProbedContainer> probe_container(const MediaFile& file);

}  // namespace tovu::stems
