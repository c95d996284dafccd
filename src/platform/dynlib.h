#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tovu::platform {

// A shared library loaded with its symbols resolved at once and kept local to
// it; its own folder is found through its RUNPATH. Closing happens on
// destruction unless the handle was released on purpose.
class DynamicLibrary {
 public:
  DynamicLibrary() = default;
  DynamicLibrary(DynamicLibrary&& other) noexcept;
  DynamicLibrary& operator=(DynamicLibrary&& other) noexcept;
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;
  ~DynamicLibrary();

  // Fails with the loader's message.
  static Result<DynamicLibrary, std::string> open(const std::filesystem::path& path);

  // The address of a symbol that this library itself exports (not one of its
  // dependencies'); fails with the loader's message.
  Result<void*, std::string> symbol(std::string_view name) const;

  bool is_open() const { return handle_ != nullptr; }
  void close();
  // Keeps the library loaded for the rest of the process.
  void leak() { handle_ = nullptr; }

 private:
  explicit DynamicLibrary(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;
};

}  // namespace tovu::platform
