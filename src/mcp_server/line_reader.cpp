/*
 * Serves lines from a buffer refilled by reads of up to 64 KiB; bytes past a line feed wait for
 * the next call.
 */
#include "mcp_server/line_reader.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace tovu::mcp_server {

std::optional<std::string> LineReader::next_line() {
  while (true) {
    size_t feed = buffer_.find('\n', scanned_);
    if (feed != std::string::npos) {
      std::string line = buffer_.substr(0, feed + 1);
      buffer_.erase(0, feed + 1);
      scanned_ = 0;
      return line;
    }
    // After the next read only the new bytes are searched, so a long line is not rescanned from
    // its start.
    scanned_ = buffer_.size();
    if (ended_) {
      if (buffer_.empty()) return std::nullopt;
      scanned_ = 0;
      return std::exchange(buffer_, {});
    }
    char chunk[65536];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) ended_ = true;
    buffer_.append(chunk, static_cast<size_t>(n > 0 ? n : 0));
  }
}

}  // namespace tovu::mcp_server
