#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "tts/frame_generator.h"
#include "tts/model/tts_model.h"
#include "tts/noise_stream.h"

namespace tovu::tts {

// Takes a finished line's samples; a failure ends the whole run with it.
using LineSink = std::function<Status<>(size_t line, std::vector<float> samples)>;

// Where a run's time went, for benchmarks. Within a round the flow steps,
// the decoding and the text preparation run side by side, so their times
// overlap; the rest of a run's time goes to the sink and to starting lines.
struct SpeakLinesTimes {
  uint64_t rounds = 0;
  // Flow steps taken, frames decoded, chunks prepared.
  uint64_t flow_steps = 0;
  uint64_t frames = 0;
  uint64_t chunks = 0;
  double flow_seconds = 0.0;
  double decode_seconds = 0.0;
  double prepare_seconds = 0.0;
  double round_seconds = 0.0;
  double total_seconds = 0.0;
};

struct SpeakLinesOptions {
  // Chunks taking flow steps together at most; 0 sizes it to the thread pool.
  size_t width = 0;
  // The noise of a line's chunk; by default each chunk's generator keeps the
  // stream it was made with, seeded from the system.
  std::function<NoiseStream(size_t line, size_t chunk)> noise;
  // Readies a chunk's frames; by default start_chunk_generation with the
  // model's voice.
  std::function<FrameSequence(std::string chunk)> start_chunk;
  // Adds the run's times when given.
  SpeakLinesTimes* times = nullptr;
};

// Speaks every text as generate_audio would, many chunks at a time, of one
// line or of several: their flow and codec steps run together (one pass over
// the weights for all), their text preparation beside those steps, and a
// chunk that ends makes room for the next. A chunk's frames are those it
// gives stepped alone with the same noise, whichever chunks are spoken beside
// it. Each line's samples go to `sink` on the calling thread once all its
// chunks are over, lines in the order they end. The first failure (a chunk's,
// or the sink's) ends the run, dropping lines not yet handed over. Fails with
// "no voice set" when the model has no voice.
Status<> speak_lines(const model::TTSModel& model, std::span<const std::string> texts,
                     const LineSink& sink, const SpeakLinesOptions& options = {});

}  // namespace tovu::tts
