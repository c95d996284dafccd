#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "common/result.h"

namespace tovu::stems {

// A file opened for reading at explicit offsets; closed on destruction.
class MediaFile {
 public:
  MediaFile(MediaFile&& other) noexcept;
  MediaFile& operator=(MediaFile&&) = delete;
  MediaFile(const MediaFile&) = delete;
  ~MediaFile();

  // Fails with the errno of the open.
  static Result<MediaFile, int> open(const std::filesystem::path& path);

  uint64_t size() const { return size_; }

  // Reads up to `count` bytes at `offset`; fewer only at the end of the file.
  // Fails with the errno of the read.
  Result<size_t, int> read_at(uint64_t offset, void* buffer, size_t count) const;

 private:
  MediaFile(int fd, uint64_t size) : fd_(fd), size_(size) {}
  int fd_ = -1;
  uint64_t size_ = 0;
};

}  // namespace tovu::stems
