/*
 * Loads shared libraries through the dl functions and turns their failures into error strings. A
 * DynamicLibrary owns one handle: moves empty the source, so dlclose runs once per owned handle,
 * and a null handle means nothing is open.
 */
#include "platform/dynlib.h"

#include <dlfcn.h>
#include <link.h>

namespace tovu::platform {
namespace {

// dlerror() may return null, for instance when a symbol is found but its address is null; the
// fallback then supplies the text.
std::string last_dl_error(std::string_view fallback) {
  const char* e = dlerror();
  return e != nullptr ? std::string(e) : std::string(fallback);
}

}  // namespace

DynamicLibrary::DynamicLibrary(DynamicLibrary&& other) noexcept : handle_(other.handle_) {
  other.handle_ = nullptr;
}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
  if (this != &other) {
    // The library held so far is closed before its handle is overwritten, or it would stay loaded.
    close();
    handle_ = other.handle_;
    other.handle_ = nullptr;
  }
  return *this;
}

DynamicLibrary::~DynamicLibrary() { close(); }

void DynamicLibrary::close() {
  if (handle_ != nullptr) dlclose(handle_);
  handle_ = nullptr;
}

Result<DynamicLibrary, std::string> DynamicLibrary::open(const std::filesystem::path& path) {
  // Clears any earlier error, so that a message read after dlopen belongs to this call.
  dlerror();
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) return last_dl_error("cannot open " + path.string());
  return DynamicLibrary(h);
}

Result<void*, std::string> DynamicLibrary::symbol(std::string_view name) const {
  std::string n(name);
  if (handle_ == nullptr) return n + ": library not open";
  dlerror();
  void* addr = dlsym(handle_, n.c_str());
  if (addr == nullptr) return last_dl_error("undefined symbol: " + n);
  // dlsym also finds the symbols of the library's dependencies; only a symbol
  // defined in this library's own image counts.
  struct link_map* own = nullptr;
  Dl_info info{};
  // Compares the path of the image holding the address with this library's own path; a function
  // found in a dependency has a different one and is reported as undefined.
  if (dlinfo(handle_, RTLD_DI_LINKMAP, &own) != 0 || own == nullptr || dladdr(addr, &info) == 0 ||
      info.dli_fname == nullptr || own->l_name == nullptr ||
      std::string_view(info.dli_fname) != std::string_view(own->l_name)) {
    return "undefined symbol: " + n;
  }
  return addr;
}

}  // namespace tovu::platform
