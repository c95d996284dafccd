#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pieces.h"
#include "recogniser.h"

namespace parakeet {

// Recognises whole tracks: the track is split into pieces at its silences
// (pieces.h), which are skipped, and the pieces are decoded on several
// decoders at once. The extra decoders are opened while the first already
// decodes and kept for later tracks. Not for use by two threads at once.
class TrackRecogniser {
 public:
  // At most `most_decoders` decode at once, and one more only for each
  // `seconds_per_decoder` of sound to decode: a decoder takes about as long
  // to open as a few seconds take to decode.
  TrackRecogniser(std::unique_ptr<Recogniser> first, unsigned most_decoders,
                  double seconds_per_decoder);

  // The spoken words of a track of 16 kHz mono samples in [-1, 1], in order,
  // with times in the track's. The words do not depend on how many decoders
  // ran. Fails with a reason in `error`.
  bool recognise(const float* samples, size_t count, std::vector<RecognisedWord>& words,
                 std::string& error);
  // The same over the given pieces of the track in place of those found at
  // its silences: one piece over all of it decodes the track whole.
  bool recognise(const float* samples, size_t count, const std::vector<Piece>& pieces,
                 std::vector<RecognisedWord>& words, std::string& error);

 private:
  bool recognise(std::vector<int16_t>& pcm, const std::vector<Piece>& pieces,
                 std::vector<RecognisedWord>& words, std::string& error);

  std::vector<std::unique_ptr<Recogniser>> decoders_;
  unsigned most_decoders_;
  double seconds_per_decoder_;
};

}  // namespace parakeet
