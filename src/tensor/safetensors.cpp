/*
 * Loads and writes safetensors files. The loaders differ only in how they get the file's bytes: a
 * private mapping, a read into a tensor, a copy or an adopted string. Each wraps them in a shared
 * pointer whose owner frees them, and parse_image then checks the header and builds tensors that
 * share that ownership, so the image lives as long as the last tensor viewing it. Writing builds
 * the complete file in memory first.
 */
#include "tensor/safetensors.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/error.h"
#include "tensor/safetensors_header.h"

namespace tovu::tensor {
namespace {

// The header length and the tensor data are used exactly as they lie in the file, with no byte
// swapping.
static_assert(std::endian::native == std::endian::little, "tensor data is read little-endian");

// A header larger than this is refused before it is parsed.
constexpr uint64_t kMaxHeaderBytes = 100 * 1000 * 1000;

TensorError os_failure(int code) { return TensorError(os_error_text(code)); }

// Parses a whole file image; the tensors alias `image` (which keeps it alive).
TensorResult<TensorMap> parse_image(const std::shared_ptr<std::byte>& image, size_t size) {
  if (size < 8) {
    return tensor_error("invalid safetensors file: {} bytes, too short for its header length",
                        size);
  }
  uint64_t header_size;
  std::memcpy(&header_size, image.get(), 8);
  if (header_size > kMaxHeaderBytes) {
    return tensor_error("invalid safetensors file: header length {} is too large", header_size);
  }
  // Compares against size - 8, which cannot wrap after the first check; 8 + header_size is formed
  // only once it is known to fit.
  if (header_size > size - 8) {
    return tensor_error(
        "invalid safetensors file: header length {} exceeds the {} bytes that follow", header_size,
        size - 8);
  }
  const std::byte* data = image.get() + 8 + header_size;
  const size_t data_size = size - 8 - header_size;
  std::string_view json(reinterpret_cast<const char*>(image.get() + 8), header_size);
  // On success every entry's range lies inside data_size, which the pointer arithmetic below
  // relies on.
  TOVU_ASSIGN(auto entries, detail::parse_safetensors_header(json, data_size));
  TensorMap tensors;
  for (detail::SafetensorsEntry& e : entries) {
    const std::byte* start = data + e.begin;
    std::span<const std::byte> bytes(start, e.end - e.begin);
    // With an image at a multiple of 8 and a 100-byte header, the data starts at offset 108: an
    // F32 tensor at begin 0 is aligned and viewed, while an F64 one (108 % 8 = 4) is copied.
    if (reinterpret_cast<uintptr_t>(start) % dtype_size(e.dtype) == 0) {
      // The aliasing constructor points at this tensor's bytes but shares ownership of the whole
      // image.
      std::shared_ptr<std::byte> alias(image, const_cast<std::byte*>(start));
      tensors.emplace(std::move(e.name), Tensor::borrowed(std::move(alias), e.dtype, e.shape));
    } else {
      TOVU_ASSIGN(Tensor copy, from_bytes(e.dtype, e.shape, bytes));
      tensors.emplace(std::move(e.name), std::move(copy));
    }
  }
  return tensors;
}

// Closes the descriptor on every way out of a loader. Copying is deleted because two owners would
// close the same number twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The size of the open file, which must be a regular file.
TensorResult<size_t> regular_file_size(const Fd& fd) {
  // Reads the errno left by open, so this must be called before anything else can overwrite it.
  if (fd.get() < 0) return os_failure(errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return os_failure(errno);
  // A directory opens without error for reading, so it is turned away here; other special files
  // give EINVAL.
  if (!S_ISREG(st.st_mode)) return os_failure(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  return static_cast<size_t>(st.st_size);
}

// Parses a file image held by a tensor; the parsed tensors keep it alive.
TensorResult<TensorMap> parse_owned(Tensor image, size_t size) {
  auto holder = std::make_shared<Tensor>(std::move(image));
  return parse_image(std::shared_ptr<std::byte>(holder, holder->mutable_bytes()), size);
}

}  // namespace

TensorResult<TensorMap> map_safetensors(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  TOVU_ASSIGN(const size_t size, regular_file_size(fd));
  // mmap refuses a length of zero. The null image is never read, as parse_image returns on sizes
  // below 8.
  if (size < 8) return parse_image(nullptr, size);
  // Private and writable: a tensor changed in place gets its own copy of the page.
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd.get(), 0);
  if (p == MAP_FAILED) return os_failure(errno);
  // The mapping outlasts the descriptor, which closes on return; the deleter keeps the size
  // because munmap needs it.
  std::shared_ptr<std::byte> image(static_cast<std::byte*>(p),
                                   [size](std::byte* b) { ::munmap(b, size); });
  return parse_image(image, size);
}

TensorResult<TensorMap> read_safetensors(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  TOVU_ASSIGN(const size_t size, regular_file_size(fd));
  TOVU_ASSIGN(Tensor image, Tensor::uninitialized(DType::U8, {size}));
  size_t done = 0;
  // read may deliver less than asked or be interrupted by a signal, so it repeats until the buffer
  // is full or the file ends.
  while (done < size) {
    const ssize_t n = ::read(fd.get(), image.mutable_bytes() + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_failure(errno);
    if (n == 0) break;  // the file shrank since it was measured
    done += static_cast<size_t>(n);
  }
  // Passes the bytes actually read, not the measured size, so the unfilled tail of the buffer
  // stays outside the image.
  return parse_owned(std::move(image), done);
}

TensorResult<TensorMap> parse_safetensors(std::string_view bytes) {
  TOVU_ASSIGN(Tensor image, from_bytes(DType::U8, {bytes.size()}, std::as_bytes(std::span(bytes))));
  return parse_owned(std::move(image), bytes.size());
}

TensorResult<TensorMap> adopt_safetensors(std::string bytes) {
  // The string moves to its final place before data() is taken: a short string keeps its
  // characters inside the object, so a later move would change their address.
  auto holder = std::make_shared<std::string>(std::move(bytes));
  auto* data = reinterpret_cast<std::byte*>(holder->data());
  return parse_image(std::shared_ptr<std::byte>(holder, data), holder->size());
}

TensorResult<std::string> serialize_safetensors(
    const std::vector<std::pair<std::string, Tensor>>& tensors) {
  std::string header = "{";
  size_t offset = 0;
  for (const auto& [name, t] : tensors) {
    const size_t bytes = t.numel() * dtype_size(t.dtype());
    if (header.size() > 1) header += ',';
    header += fmt::format("{}:{{\"dtype\":\"{}\",\"shape\":[{}],\"data_offsets\":[{},{}]}}",
                          detail::json_quote(name), safetensors_dtype_name(t.dtype()),
                          fmt::join(t.shape(), ","), offset, offset + bytes);
    // Each tensor starts where the one before it ended, which gives the gapless cover the header
    // parser demands.
    offset += bytes;
  }
  header += '}';
  // A 57-byte header gets 7 spaces and becomes 64; the outer % 8 turns 8 into 0 for one that
  // already fits. With the 8-byte length in front, the data starts at a multiple of 8.
  header.append((8 - header.size() % 8) % 8, ' ');
  std::string out(8, '\0');
  const uint64_t length = header.size();
  std::memcpy(out.data(), &length, 8);
  out += header;
  out.reserve(out.size() + offset);
  for (const auto& [name, t] : tensors) {
    // Views may be strided, so the elements are laid out in order before their bytes are appended.
    TOVU_ASSIGN(Tensor d, contiguous(t));
    out.append(reinterpret_cast<const char*>(d.bytes()), d.numel() * dtype_size(d.dtype()));
  }
  return out;
}

TensorStatus write_safetensors(const std::filesystem::path& path,
                               const std::vector<std::pair<std::string, Tensor>>& tensors) {
  // Serialising comes before fopen, which truncates, so a failure here leaves an existing file
  // untouched.
  TOVU_ASSIGN(const std::string bytes, serialize_safetensors(tensors));
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return os_failure(errno);
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // Saved now because fclose may change errno.
  int code = errno;
  // fclose flushes what is still buffered, so a full disk may show only here. An earlier write
  // error keeps its own code.
  if (std::fclose(f) != 0 && ok) {
    ok = false;
    code = errno;
  }
  if (!ok) return os_failure(code);
  return {};
}

}  // namespace tovu::tensor
