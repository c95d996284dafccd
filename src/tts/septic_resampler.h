#pragma once

#include <span>
#include <vector>

#include "common/error.h"

namespace tovu::tts {

// Where output sample j of septic_resample() is read from the input: at
// j / ratio - kSepticDelay input samples.
inline constexpr double kSepticDelay = 4.0;
// Output stops before the position that reaches this close to the input's end.
inline constexpr double kSepticTail = 11.0;

// Converts one channel by `ratio` (output rate / input rate) in a single call:
// each output sample is the degree-7 polynomial through the 8 input samples
// around its position, with zeros before the first input sample. The output
// is neither flushed nor shifted to undo the delay; it holds the samples j =
// 0, 1, ... whose position lies below input.size() - kSepticTail. Fails when
// the ratio is not a positive finite number.
Result<std::vector<float>> septic_resample(std::span<const float> input, double ratio);

}  // namespace tovu::tts
