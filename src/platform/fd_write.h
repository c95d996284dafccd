#pragma once

#include <string_view>

namespace tovu::platform {

// Writes all of `bytes` to the file descriptor, retrying short writes. A reader
// that has gone away gives false, never SIGPIPE: a console program whose client
// closed its end must keep running what it was asked to run.
bool write_all(int fd, std::string_view bytes);

}  // namespace tovu::platform
