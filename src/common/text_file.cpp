#include "common/text_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/text.h"

namespace tovu {

Result<int> open_regular_file(const std::filesystem::path& path) {
  // Not blocking: opening a FIFO would otherwise wait for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return wrap_io_error(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int code = errno;
    ::close(fd);
    return wrap_io_error(code);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    if (S_ISDIR(st.st_mode)) return wrap_io_error(EISDIR);
    return error_from_message("not a regular file");
  }
  // Reads of a regular file never block; the flag is dropped all the same so
  // the descriptor behaves as an ordinary one.
  (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

Result<std::string> read_file_bytes(const std::filesystem::path& path) {
  TOVU_ASSIGN(int fd, open_regular_file(path));
  std::string text;
  char buffer[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      int code = errno;
      ::close(fd);
      return wrap_io_error(code);
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

Result<std::string> read_text_file(const std::filesystem::path& path) {
  TOVU_ASSIGN(std::string text, read_file_bytes(path));
  if (!is_valid_utf8(text)) return error_from_message(kInvalidUtf8Stream);
  return text;
}

}  // namespace tovu
