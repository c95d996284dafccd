#include "tts/model_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/text.h"
#include "platform/huge_pages.h"

namespace tovu::tts {
namespace {

// The whole content of a file, or the system's error code.
Result<std::string, int> read_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  std::string content;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    content.reserve(static_cast<size_t>(info.st_size));
    // The weights are read from memory on every frame; in huge pages they
    // stream faster (fewer page walks, and the prefetcher runs on past 4 KiB).
    platform::advise_huge_pages(content.data(), content.capacity());
  }
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int code = errno;
      ::close(fd);
      return code;
    }
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

Result<std::string> read_model_file(const std::filesystem::path& folder, std::string_view name) {
  Result<std::string, int> content = read_whole_file(folder / name);
  if (!content) {
    return error_with_context(fmt::format("reading {}/{}", utf8_lossy(folder.string()), name),
                              wrap_io_error(content.error()));
  }
  return std::move(content).value();
}

}  // namespace

Result<ModelFiles> read_model_files(const std::filesystem::path& folder) {
  ModelFiles files;
  TOVU_ASSIGN(files.config, read_model_file(folder, "config.yaml"));
  TOVU_ASSIGN(files.weights, read_model_file(folder, "model.safetensors"));
  TOVU_ASSIGN(files.tokenizer, read_model_file(folder, "tokenizer.model"));
  return files;
}

}  // namespace tovu::tts
