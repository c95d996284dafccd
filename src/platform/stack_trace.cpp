#include "platform/stack_trace.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace tovu::platform {
namespace {

std::string demangled(const char* symbol) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(symbol, nullptr, nullptr, &status), &std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(symbol);
}

}  // namespace

std::string capture_stack_trace() {
  void* frames[128];
  int count = ::backtrace(frames, 128);
  std::string text;
  for (int i = 0; i < count; ++i) {
    auto address = reinterpret_cast<uintptr_t>(frames[i]);
    Dl_info info{};
    if (::dladdr(frames[i], &info) == 0 || info.dli_fname == nullptr) {
      text += fmt::format("{:3}: {:#x}\n", i, address);
      continue;
    }
    std::string function = info.dli_sname != nullptr ? demangled(info.dli_sname) : "?";
    auto base = reinterpret_cast<uintptr_t>(info.dli_fbase);
    text +=
        fmt::format("{:3}: {}\n     at {}+{:#x}\n", i, function, info.dli_fname, address - base);
  }
  return text;
}

}  // namespace tovu::platform
