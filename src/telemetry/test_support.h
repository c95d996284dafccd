#pragma once

#include <memory>
#include <string>

#include "testing/recording_server.h"
#include "testing/scoped_env.h"

namespace tovu::telemetry {

// Points the telemetry uploads at a server of the test for its lifetime.
class ApiBaseOverride : public testing::ScopedEnv {
 public:
  explicit ApiBaseOverride(const std::string& base)
      : ScopedEnv("QUILLMERE_API_BASE", base.c_str()) {}
};

// The base of a loopback port where no server listens any more.
inline std::string closed_base() {
  auto gone = std::make_unique<testing::RecordingServer>();
  return gone->base();
}

}  // namespace tovu::telemetry
