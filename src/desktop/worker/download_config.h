#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tovu::desktop::worker {

// How the model download reaches its server.
struct DownloadConfig {
  // The address every key lies under, without a trailing "/".
  std::string base;
  // SHA-256 (lower-case hex) of each program or library that may be installed,
  // by key.
  std::map<std::string, std::string, std::less<>> program_digests;
  std::chrono::seconds connect_timeout{30};
  // Nothing received for this long fails the request.
  std::chrono::seconds stall_timeout{60};
  // The response head not complete this long after the request fails it.
  std::chrono::seconds head_timeout{60};
  // A body slower than min_rate bytes a second over a window of rate_window
  // fails the request.
  uint64_t min_rate = 1024;
  std::chrono::seconds rate_window{60};
};

// The configured values, the base replaced by TOVU_MODEL_BASE when set.
DownloadConfig download_config_from_settings();

// Downloads travel over https; plain http is allowed only to this machine.
Status<> check_download_base(std::string_view base);

}  // namespace tovu::desktop::worker
