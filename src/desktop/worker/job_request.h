#pragma once

#include <cstdint>
#include <string>

namespace tovu::desktop::worker {

// One queued dubbing job.
struct JobRequest {
  // The input file's path, its bytes as they are on disk.
  std::string path;
  // The target language code.
  std::string to;
  std::string voice;
  // Never 0.
  uint64_t id = 0;
  bool gpu = false;
};

}  // namespace tovu::desktop::worker
