#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

typedef struct ps_decoder_s ps_decoder_t;

namespace parakeet {

struct RecognisedWord {
  std::string text;
  double start = 0;  // seconds
  double end = 0;    // seconds
};

// Digital silence has no spectrum to measure and decodes as words, so about
// one sample in four gets one more step, as the decoder's own dither would
// add. Its generator is one for the whole process, which decoders on several
// threads would share; this is the same generator (pocketsphinx's 31-bit
// draws from MT19937 seeded with 1) run over a whole track in order, so each
// sample gets what it gets when the track is decoded in one go, however the
// track is then split.
void add_dither(int16_t* pcm, size_t count);

// One pocketsphinx decoder over a model folder. Not for use by two threads at
// once.
class Recogniser {
 public:
  static constexpr int kSampleRate = 16000;

  // Fails with a reason in `error`.
  static std::unique_ptr<Recogniser> open(const std::string& folder, std::string& error);
  // A further decoder over the same model files, which open() has proved.
  std::unique_ptr<Recogniser> another(std::string& error) const;
  ~Recogniser();
  Recogniser(const Recogniser&) = delete;
  Recogniser& operator=(const Recogniser&) = delete;

  // The spoken words of one clip of 16 kHz mono samples that starts at sample
  // `first_sample` of its track, which add_dither has dithered; markers and
  // fillers are left out and the times are in the track's. The clip decodes
  // the same on any decoder. Fails with a reason in `error`.
  bool recognise(const int16_t* pcm, size_t count, size_t first_sample,
                 std::vector<RecognisedWord>& words, std::string& error);

 private:
  Recogniser(std::filesystem::path folder, ps_decoder_t* decoder,
             std::unordered_set<std::string> fillers, int frame_rate)
      : folder_(std::move(folder)),
        decoder_(decoder),
        fillers_(std::move(fillers)),
        frame_rate_(frame_rate) {}

  std::filesystem::path folder_;
  ps_decoder_t* decoder_;
  std::unordered_set<std::string> fillers_;
  int frame_rate_;
};

}  // namespace parakeet
