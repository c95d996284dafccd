#pragma once

#include <string>

namespace tovu::pipeline {

// One spoken line; times in seconds from the start of the input.
struct Utterance {
  double start = 0.0;
  double end = 0.0;
  std::string text;

  bool operator==(const Utterance&) const = default;
};

}  // namespace tovu::pipeline
