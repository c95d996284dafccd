#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/error.h"
#include "common/result.h"

namespace tovu::tts {

struct Varint {
  uint64_t value = 0;
  // The position just after the varint's last byte.
  size_t next = 0;
};

// One protobuf varint at `pos`: seven bits per byte, least significant first,
// at most ten bytes.
Result<Varint> read_varint(std::string_view data, size_t pos);

}  // namespace tovu::tts
