#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "stems/media_file.h"

namespace tovu::stems {

// Reads a file front to back through one buffer, so that a walk over many
// small pieces (probe positions, chunk headers) reads each byte once and in
// large blocks.
class ForwardReader {
 public:
  explicit ForwardReader(const MediaFile& file) : file_(file) {}

  // The `count` bytes at `offset` (fewer at the end of the file, none past
  // it), valid until the next call; a failed read gives its errno. Offsets
  // are expected never to go back; a step back costs one read.
  Result<std::span<const unsigned char>, int> at(uint64_t offset, size_t count);

 private:
  const MediaFile& file_;
  std::vector<unsigned char> buffer_;
  uint64_t start_ = 0;
};

}  // namespace tovu::stems
