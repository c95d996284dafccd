#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/result.h"

namespace tovu::tts {

// Turns text into the token ids the speech model's text embedding reads.
class TextTokenizer {
 public:
  virtual ~TextTokenizer() = default;
  virtual Result<std::vector<uint32_t>> encode(std::string_view text) const = 0;
};

}  // namespace tovu::tts
