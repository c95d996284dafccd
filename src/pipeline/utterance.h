#pragma once

#include <string>

namespace tovu::pipeline {

// One spoken line: its first word's start and last word's end in seconds, and
// its words joined by single spaces.
struct Utterance {
  double start;
  double end;
  std::string text;

  bool operator==(const Utterance&) const = default;
};

}  // namespace tovu::pipeline
