#pragma once

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "testing/recording_server.h"

namespace tovu::telemetry {

// Points the telemetry uploads at a server of the test for its lifetime.
class ApiBaseOverride {
 public:
  explicit ApiBaseOverride(const std::string& base) {
    if (const char* v = std::getenv(kName)) previous_ = v;
    ::setenv(kName, base.c_str(), 1);
  }
  ~ApiBaseOverride() {
    if (previous_) {
      ::setenv(kName, previous_->c_str(), 1);
    } else {
      ::unsetenv(kName);
    }
  }

 private:
  static constexpr const char* kName = "QUILLMERE_API_BASE";
  std::optional<std::string> previous_;
};

// The base of a loopback port where no server listens any more.
inline std::string closed_base() {
  auto gone = std::make_unique<testing::RecordingServer>();
  return gone->base();
}

}  // namespace tovu::telemetry
