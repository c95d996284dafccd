#pragma once

#include <optional>
#include <string>

namespace tovu::mcp_server {

// Reads a file descriptor line by line through its own buffer. Lines may be of
// any length.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // The next line with its line feed, if it had one (the last line may not).
  // None at the end of input or after a read failure.
  std::optional<std::string> next_line();

 private:
  int fd_;
  std::string buffer_;
  size_t scanned_ = 0;  // bytes of buffer_ known to hold no line feed
  bool ended_ = false;
};

}  // namespace tovu::mcp_server
