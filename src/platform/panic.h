#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <source_location>
#include <string>

namespace tovu::platform {

// What a thread that aborts on a programming error leaves: the message (absent
// when what was thrown carries no text) and where it happened.
struct PanicInfo {
  std::optional<std::string> message;
  std::string file;
  uint32_t line = 0;
  uint32_t column = 0;
};

// The process-wide hook called on the aborting thread. The default one writes
// the thread's name, the place and the message on standard error.
using PanicHook = std::function<void(const PanicInfo&)>;

// Returns the installed hook and puts the default one in its place.
PanicHook take_panic_hook();
void set_panic_hook(PanicHook hook);

// Runs the installed hook with `info` on the calling thread.
void run_panic_hook(const PanicInfo& info);

// Aborts the process over a programming error, after the hook has run.
[[noreturn]] void panic(std::string message,
                        std::source_location where = std::source_location::current());

// Makes an exception that leaves a thread uncaught (and every other way into
// std::terminate) run the hook before the process aborts; the message is the
// exception's what() text. Installing it again changes nothing.
void route_terminate_to_panic_hook();

}  // namespace tovu::platform
