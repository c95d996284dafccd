#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tovu::llm {

// A signed 32-bit decimal: an optional sign and one or more ASCII digits,
// nothing else, without overflow.
std::optional<int32_t> parse_decimal_i32(std::string_view text);

// Half the logical processors, at least 4 and at most 16, never more than
// there are; 8 processors are assumed when the system reports none.
int32_t default_thread_count(unsigned logical_processors);

}  // namespace tovu::llm
