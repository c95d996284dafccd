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
};

// The configured values, the base replaced by TOVU_MODEL_BASE when set.
DownloadConfig download_config_from_settings();

// Downloads travel over https; plain http is allowed only to this machine.
Status<> check_download_base(std::string_view base);

}  // namespace tovu::desktop::worker
