/*
 * Sets the engine's starting state, either from eight random_device words mixed by a seed_seq or
 * from one given number.
 */
#include "tts/noise_stream.h"

namespace tovu::tts {

NoiseStream::NoiseStream() {
  std::random_device device;
  std::seed_seq seq{device(), device(), device(), device(), device(), device(), device(), device()};
  engine_.seed(seq);
}

NoiseStream::NoiseStream(uint64_t seed) : engine_(seed) {}

}  // namespace tovu::tts
