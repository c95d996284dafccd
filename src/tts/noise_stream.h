#pragma once

#include <cstdint>
#include <random>

namespace tovu::tts {

// The standard normal draws behind one line's frame noise. Each line has a
// stream of its own, so that its draws depend neither on the thread that
// steps it nor on the lines stepped beside it.
class NoiseStream {
 public:
  // Seeded from the operating system.
  NoiseStream();
  // The same draws on every run.
  explicit NoiseStream(uint64_t seed);

  double next() { return normal_(engine_); }

 private:
  std::mt19937_64 engine_;
  std::normal_distribution<double> normal_;
};

}  // namespace tovu::tts
