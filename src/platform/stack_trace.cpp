/*
 * Collects the code addresses on the calling thread's stack and describes each in two lines of
 * text. capture_stack_trace takes the addresses first and then builds a Symbolizer, so the
 * latter's own calls are not among them. Each description falls back from source file and line to
 * module and offset, and then to the bare address, so a failure in libdwfl costs detail but not
 * the trace.
 */
#include "platform/stack_trace.h"

#include <cxxabi.h>
#include <elfutils/libdwfl.h>
#include <execinfo.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace tovu::platform {
namespace {

std::string demangled(const char* symbol) {
  int status = 0;
  // __cxa_demangle allocates its result with malloc, hence std::free. A symbol it cannot demangle
  // is returned as it stands.
  std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(symbol, nullptr, nullptr, &status), &std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(symbol);
}

// The process's modules with their symbol tables and line information, read
// from the files mapped into it.
class Symbolizer {
 public:
  Symbolizer() : dwfl_(dwfl_begin(&callbacks_)) {
    if (dwfl_ == nullptr) return;
    dwfl_report_begin(dwfl_);
    if (dwfl_linux_proc_report(dwfl_, ::getpid()) != 0 ||
        dwfl_report_end(dwfl_, nullptr, nullptr) != 0) {
      // A null dwfl_ makes describe print bare addresses and tells the destructor that nothing is
      // left to end.
      dwfl_end(dwfl_);
      dwfl_ = nullptr;
    }
  }
  ~Symbolizer() {
    if (dwfl_ != nullptr) dwfl_end(dwfl_);
  }
  Symbolizer(const Symbolizer&) = delete;
  Symbolizer& operator=(const Symbolizer&) = delete;

  std::string describe(uintptr_t address) const {
    Dwfl_Module* module = dwfl_ != nullptr ? dwfl_addrmodule(dwfl_, address) : nullptr;
    if (module == nullptr) return fmt::format("?\n     at {:#x}", address);
    const char* symbol = dwfl_module_addrname(module, address);
    std::string text = symbol != nullptr ? demangled(symbol) : "?";
    int line = 0;
    Dwfl_Line* source = dwfl_module_getsrc(module, address);
    const char* file = source != nullptr
                           ? dwfl_lineinfo(source, nullptr, &line, nullptr, nullptr, nullptr)
                           : nullptr;
    if (file != nullptr) return text + fmt::format("\n     at {}:{}", file, line);
    Dwarf_Addr start = 0;
    const char* path = nullptr;
    dwfl_module_info(module, nullptr, &start, nullptr, nullptr, nullptr, &path, nullptr);
    // The offset does not depend on where the module was loaded: address 0x5234 in a module
    // starting at 0x5000 prints +0x234.
    return text + fmt::format("\n     at {}+{:#x}", path != nullptr ? path : "?", address - start);
  }

 private:
  // Must stay declared before dwfl_, whose initializer passes a pointer to it.
  Dwfl_Callbacks callbacks_{dwfl_linux_proc_find_elf, dwfl_standard_find_debuginfo, nullptr,
                            nullptr};
  Dwfl* dwfl_ = nullptr;
};

}  // namespace

std::string capture_stack_trace() {
  // On a deeper stack the outermost frames are left out.
  void* frames[128];
  int count = ::backtrace(frames, 128);
  Symbolizer symbolizer;
  std::string text;
  for (int i = 0; i < count; ++i) {
    // A return address points after the call; one byte back lies in the call.
    auto address = reinterpret_cast<uintptr_t>(frames[i]) - (i > 0 ? 1 : 0);
    text += fmt::format("{:3}: {}\n", i, symbolizer.describe(address));
  }
  return text;
}

}  // namespace tovu::platform
