#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace tovu::stems {

// Cause texts of the decoder set, in its own wording: each is a kind prefix and
// a detail, carried as one text under the decode's context.
inline constexpr std::string_view kNoFormatReader = "core (probe): no suitable format reader found";
inline constexpr std::string_view kNoCodecDecoder = "core (codec):unsupported codec";

inline Error malformed_stream(std::string_view detail) {
  return error_from_format("malformed stream: {}", detail);
}

inline Error unsupported_feature(std::string_view detail) {
  return error_from_format("unsupported feature: {}", detail);
}

}  // namespace tovu::stems
