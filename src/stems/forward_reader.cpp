/*
 * Serves byte ranges from one window of the file: a request wholly inside it costs no read, and
 * another request moves the window to its own offset.
 */
#include "stems/forward_reader.h"

#include <algorithm>

namespace tovu::stems {

namespace {
constexpr size_t kBlockBytes = 64 << 10;
}  // namespace

Result<std::span<const unsigned char>, int> ForwardReader::at(uint64_t offset, size_t count) {
  if (offset >= file_.size()) return std::span<const unsigned char>();
  const uint64_t wanted_end = std::min<uint64_t>(offset + count, file_.size());
  const bool held = offset >= start_ && wanted_end <= start_ + buffer_.size();
  if (!held) {
    // Small requests still fetch 65536 bytes; a larger one gets a buffer of its own size.
    buffer_.resize(std::max<size_t>(kBlockBytes, count));
    auto got = file_.read_at(offset, buffer_.data(), buffer_.size());
    if (!got) {
      // The bytes are undefined after a failed read, so none are kept for later calls.
      buffer_.clear();
      return got.error();
    }
    buffer_.resize(*got);
    start_ = offset;
  }
  const size_t from = static_cast<size_t>(offset - start_);
  return std::span<const unsigned char>(buffer_.data() + from,
                                        std::min<size_t>(count, buffer_.size() - from));
}

}  // namespace tovu::stems
