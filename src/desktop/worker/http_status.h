#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovu::desktop::worker {

// The standard reason phrase of a status code, when it has one.
std::optional<std::string_view> reason_phrase(long status);

// The status code with its standard reason phrase ("404 Not Found"), or the
// code alone when it has none.
std::string status_with_reason(long status);

// A "Content-Range" value of a partial response: "bytes first-last/length",
// the length possibly "*".
struct ContentRange {
  uint64_t first = 0;
  uint64_t last = 0;
  std::optional<uint64_t> complete_length;
};
std::optional<ContentRange> parse_content_range(std::string_view value);

// The complete length a refused range states: "bytes */length".
std::optional<uint64_t> parse_unsatisfied_range(std::string_view value);

}  // namespace tovu::desktop::worker
