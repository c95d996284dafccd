#pragma once

#include <string>
#include <vector>

#include "recogniser.h"

namespace parakeet {

// The engine's result text: a JSON array holding one document per clip,
// [{"words":[{"w":"hello","start":0.71,"end":1.02},...]},...].
std::string words_json(const std::vector<std::vector<RecognisedWord>>& clips);

}  // namespace parakeet
