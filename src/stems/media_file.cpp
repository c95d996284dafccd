/*
 * Owns one read-only descriptor and the size taken when it was opened, and reads by position, so
 * const reads share no file cursor.
 */
#include "stems/media_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tovu::stems {

MediaFile::MediaFile(MediaFile&& other) noexcept : fd_(other.fd_), size_(other.size_) {
  // The moved-from object gives up the descriptor, so it is closed once.
  other.fd_ = -1;
}

MediaFile::~MediaFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<MediaFile, int> MediaFile::open(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first, because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return e;
  }
  // A read-only open succeeds on a directory, so it is turned away here.
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return EISDIR;
  }
  return MediaFile(fd, static_cast<uint64_t>(st.st_size));
}

Result<size_t, int> MediaFile::read_at(uint64_t offset, void* buffer, size_t count) const {
  auto* out = static_cast<unsigned char*>(buffer);
  size_t done = 0;
  while (done < count) {
    ssize_t n = ::pread(fd_, out + done, count - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      // A signal arrived before any byte did; the same range is tried again.
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

}  // namespace tovu::stems
