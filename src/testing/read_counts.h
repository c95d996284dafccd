#pragma once

#include <cstdint>
#include <fstream>
#include <string>

namespace tovu::testing {

// This process's read calls so far and the bytes they returned, as the
// kernel counts them.
struct ReadCounts {
  uint64_t calls = 0;
  uint64_t bytes = 0;
};

inline ReadCounts reads_so_far() {
  std::ifstream io("/proc/self/io");
  ReadCounts counts;
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") counts.bytes = value;
    if (key == "syscr:") counts.calls = value;
  }
  return counts;
}

}  // namespace tovu::testing
