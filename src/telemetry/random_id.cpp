#include "telemetry/random_id.h"

#include <fmt/format.h>
#include <sys/random.h>

#include <cerrno>
#include <random>
#include <vector>

namespace tovu::telemetry {

std::string random_hex_id(size_t bytes) {
  std::vector<unsigned char> buffer(bytes);
  size_t filled = 0;
  while (filled < bytes) {
    ssize_t n = ::getrandom(buffer.data() + filled, bytes - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    filled += static_cast<size_t>(n);
  }
  // Only a kernel without getrandom gets here; the device source reads the
  // same pool.
  if (filled < bytes) {
    std::random_device device;
    for (size_t i = filled; i < bytes; ++i) buffer[i] = static_cast<unsigned char>(device());
  }
  std::string hex;
  for (unsigned char b : buffer) hex += fmt::format("{:02x}", b);
  return hex;
}

}  // namespace tovu::telemetry
