#pragma once

#include <chrono>
#include <cstdint>

namespace tovu::desktop::worker {

using MonotonicClock = std::chrono::steady_clock;

// Whole milliseconds from `since` to `now`; a clock that reads earlier than
// `since` counts as no time passed.
inline uint64_t elapsed_ms(MonotonicClock::time_point since, MonotonicClock::time_point now) {
  if (now <= since) return 0;
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count());
}

}  // namespace tovu::desktop::worker
