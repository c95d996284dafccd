/*
 * Judges whether a GGUF file is complete by walking its header, metadata and tensor table and
 * working out where the tensor data must end. check_gguf_file measures the file, then check_layout
 * pulls the fields through a Reader in stored order, since the place of each follows from the
 * lengths before it. The tensor data is not examined, only its extent against the file size. The
 * first failure ends the walk and travels up as an error.
 */
#include "desktop/worker/gguf_check.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include "common/text_file.h"

namespace tovu::desktop::worker {
namespace {

// Elements per block and bytes per block of each tensor element type, by its
// number in the format; {0, 0} for numbers the format has retired.
struct BlockLayout {
  uint64_t elements;
  uint64_t bytes;
};
constexpr std::array<BlockLayout, 43> kElementTypes{{
    {1, 4},    {1, 2},    {32, 18},  {32, 20},   {0, 0},     {0, 0},     {32, 22},   {32, 24},
    {32, 34},  {32, 36},  {256, 84}, {256, 110}, {256, 144}, {256, 176}, {256, 210}, {256, 292},
    {256, 66}, {256, 74}, {256, 98}, {256, 50},  {32, 18},   {256, 110}, {256, 82},  {256, 136},
    {1, 1},    {1, 2},    {1, 4},    {1, 8},     {1, 8},     {256, 56},  {1, 2},     {0, 0},
    {0, 0},    {0, 0},    {256, 54}, {256, 66},  {0, 0},     {0, 0},     {0, 0},     {32, 17},
    {64, 36},  {128, 18}, {64, 18},
}};

// Metadata value types.
constexpr uint32_t kString = 8, kArray = 9;
constexpr uint64_t kMaxDims = 4;

// Bytes of a fixed-size metadata value type; 0 for strings, arrays and
// unknown types.
uint64_t fixed_size(uint32_t type) {
  constexpr std::array<uint64_t, 13> kSizes{1, 1, 2, 2, 4, 4, 4, 1, 0, 0, 8, 8, 8};
  return type < kSizes.size() ? kSizes[type] : 0;
}

// Reads the file front to back through a buffer.
class Reader {
 public:
  // Borrows fd, which the caller must keep open while reading and close afterwards. No read or
  // skip moves pos_ past size, so left() cannot wrap below zero.
  Reader(int fd, uint64_t size) : fd_(fd), size_(size) {}

  uint64_t pos() const { return pos_; }
  uint64_t left() const { return size_ - pos_; }

  Status<> read(void* out, size_t n) {
    if (n > left()) return cut_off();
    auto* dest = static_cast<char*>(out);
    while (n > 0) {
      // The buffer starts empty, so the first read fills it, as does a read after a skip beyond
      // the buffered bytes. A value that straddles the buffer's end is copied in parts.
      if (pos_ < buffer_at_ || pos_ >= buffer_at_ + buffer_.size()) TOVU_TRY(fill());
      const size_t from = static_cast<size_t>(pos_ - buffer_at_);
      const size_t take = std::min(n, buffer_.size() - from);
      std::memcpy(dest, buffer_.data() + from, take);
      dest += take;
      n -= take;
      pos_ += take;
    }
    return {};
  }
  Status<> skip(uint64_t n) {
    if (n > left()) return cut_off();
    pos_ += n;
    return {};
  }
  template <typename T>
  Result<T> get() {
    T value{};
    TOVU_TRY(read(&value, sizeof value));
    return value;
  }
  Result<std::string> string() {
    TOVU_ASSIGN(const uint64_t length, get<uint64_t>());
    // Checked before the string is allocated, so a damaged length cannot ask for more memory than
    // the file has bytes left.
    if (length > left()) return cut_off();
    std::string text(static_cast<size_t>(length), '\0');
    TOVU_TRY(read(text.data(), text.size()));
    return text;
  }
  Error cut_off() const {
    return error_from_format("it ends at byte {}, inside its header or tensor table", size_);
  }

 private:
  Status<> fill() {
    buffer_.resize(1 << 16);
    ssize_t got = ::pread(fd_, buffer_.data(), buffer_.size(), static_cast<off_t>(pos_));
    if (got < 0) return wrap_io_error(errno);
    // Reached when the file has become shorter than size_. Without this return the buffer would
    // stay empty and the loop in read() would not end.
    if (got == 0) return cut_off();
    buffer_.resize(static_cast<size_t>(got));
    buffer_at_ = pos_;
    return {};
  }

  int fd_;
  uint64_t size_;
  uint64_t pos_ = 0;
  std::string buffer_;
  uint64_t buffer_at_ = 0;
};

Status<> skip_value(Reader& in, uint32_t type) {
  if (uint64_t size = fixed_size(type)) return in.skip(size);
  if (type == kString) {
    TOVU_ASSIGN(const uint64_t length, in.get<uint64_t>());
    return in.skip(length);
  }
  if (type != kArray) return error_from_format("unknown metadata type {}", type);
  TOVU_ASSIGN(const uint32_t element, in.get<uint32_t>());
  TOVU_ASSIGN(const uint64_t count, in.get<uint64_t>());
  if (uint64_t size = fixed_size(element)) {
    // Dividing avoids the overflow that count * size could have. With 100 bytes left and 8-byte
    // elements the quotient is 12, so 13 elements are refused.
    if (count > in.left() / size) return in.cut_off();
    return in.skip(count * size);
  }
  if (element != kString) return error_from_format("unsupported array of type {}", element);
  // Every string takes at least the 8 bytes of its length, so an absurd count runs into the end of
  // the file instead of looping on.
  for (uint64_t i = 0; i < count; ++i) {
    TOVU_ASSIGN(const uint64_t length, in.get<uint64_t>());
    TOVU_TRY(in.skip(length));
  }
  return {};
}

// The bytes of a tensor's data, or an error when the shape does not suit the
// type or the size cannot fit in any file.
Result<uint64_t> tensor_bytes(uint32_t type, const std::array<uint64_t, kMaxDims>& dims) {
  // Retired numbers have zero elements per block and must be turned away here, before the
  // remainder below divides by that count.
  if (type >= kElementTypes.size() || kElementTypes[type].elements == 0) {
    return error_from_format("unknown tensor type {}", type);
  }
  const BlockLayout layout = kElementTypes[type];
  if (dims[0] % layout.elements != 0) {
    return error_from_format("a row of {} elements does not fill whole blocks of type {}", dims[0],
                             type);
  }
  // For 32 elements in 18 bytes, a shape of 64 by 10 gives 64 / 32 * 18 = 36 bytes a row and 360
  // in all.
  unsigned __int128 bytes = dims[0] / layout.elements * layout.bytes;
  for (size_t i = 1; i < kMaxDims; ++i) {
    bytes *= dims[i];
    if (bytes > UINT64_MAX) return error_from_message("a tensor larger than any file");
  }
  return static_cast<uint64_t>(bytes);
}

Status<> check_layout(Reader& in, uint64_t size) {
  char magic[4];
  TOVU_TRY(in.read(magic, sizeof magic));
  if (std::memcmp(magic, "GGUF", 4) != 0) return error_from_message("no GGUF magic");
  TOVU_ASSIGN(const uint32_t version, in.get<uint32_t>());
  if (version != 2 && version != 3) return error_from_format("unsupported version {}", version);
  TOVU_ASSIGN(const uint64_t tensor_count, in.get<uint64_t>());
  TOVU_ASSIGN(const uint64_t metadata_count, in.get<uint64_t>());

  uint64_t alignment = 32;
  for (uint64_t i = 0; i < metadata_count; ++i) {
    TOVU_ASSIGN(const std::string key, in.string());
    TOVU_ASSIGN(const uint32_t type, in.get<uint32_t>());
    if (key == "general.alignment" && type == 4) {
      TOVU_ASSIGN(const uint32_t value, in.get<uint32_t>());
      if (value == 0 || (value & (value - 1)) != 0) {
        return error_from_format("alignment {} is not a power of two", value);
      }
      alignment = value;
    } else {
      TOVU_TRY(skip_value(in, type));
    }
  }

  // Each tensor's data, relative to the aligned end of the table.
  uint64_t data_end = 0;
  for (uint64_t i = 0; i < tensor_count; ++i) {
    TOVU_ASSIGN(const std::string name, in.string());
    TOVU_ASSIGN(const uint32_t dim_count, in.get<uint32_t>());
    if (dim_count > kMaxDims) return error_from_format("tensor {} has {} axes", name, dim_count);
    std::array<uint64_t, kMaxDims> dims{1, 1, 1, 1};
    for (uint32_t d = 0; d < dim_count; ++d) {
      TOVU_ASSIGN(dims[d], in.get<uint64_t>());
    }
    TOVU_ASSIGN(const uint32_t type, in.get<uint32_t>());
    TOVU_ASSIGN(const uint64_t offset, in.get<uint64_t>());
    auto bytes = tensor_bytes(type, dims);
    if (!bytes) return error_with_context("tensor " + name, std::move(bytes).error());
    // An early bound, as the start of the data is unknown until the table ends. Testing offset
    // first keeps size - offset from wrapping; passing both tests keeps offset + *bytes within
    // size.
    if (offset > size || *bytes > size - offset) {
      return error_from_format("the data of tensor {} lies past the end of the file", name);
    }
    data_end = std::max(data_end, offset + *bytes);
  }
  // Without tensors no padding needs to follow the table, so a file ending at an unaligned byte
  // passes.
  if (tensor_count == 0) return {};
  const uint64_t table_end = in.pos();
  // Rounds up to the alignment: a table ending at 100 with alignment 32 gives 100 + 28 = 128. The
  // outer remainder turns a full 32 into 0, so an end at 96 stays 96.
  const uint64_t data_start = table_end + (alignment - table_end % alignment) % alignment;
  if (data_start > size || data_end > size - data_start) {
    return error_from_format("its tensor data needs {} bytes past byte {}, but it ends at byte {}",
                             data_end, data_start, size);
  }
  return {};
}

}  // namespace

Status<> check_gguf_file(const std::filesystem::path& path) {
  TOVU_ASSIGN(const int fd, open_regular_file(path));
  std::error_code ec;
  const uint64_t size = std::filesystem::file_size(path, ec);
  if (ec) {
    ::close(fd);
    return wrap_io_error(ec.value());
  }
  Reader in(fd, size);
  // Kept in a variable instead of returned at once, so that the descriptor is closed on failure
  // too.
  Status<> checked = check_layout(in, size);
  ::close(fd);
  if (!checked) return error_with_context("not a whole GGUF file", std::move(checked).error());
  return {};
}

}  // namespace tovu::desktop::worker
