#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace parakeet {

// A stretch of a track, in samples: [begin, end).
struct Piece {
  size_t begin = 0;
  size_t end = 0;
  bool operator==(const Piece&) const = default;
};

// The stretches of a 16 kHz track worth decoding, in order and apart from
// each other. The track is split at its silences, which are left out but for
// a little on each side of the sound; a stretch that runs long without one is
// cut at its quietest moment. Every boundary falls on a 10 ms frame, so word
// times stay whole frames.
std::vector<Piece> speech_pieces(const int16_t* pcm, size_t count);

}  // namespace parakeet
