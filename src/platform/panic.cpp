/*
 * Gives programming errors and std::terminate one way out: a PanicInfo is built, the installed
 * hook runs on the failing thread, and the process aborts. The hook sits in one slot behind a
 * mutex, and both slot and mutex are function-local statics, created on first use.
 */
#include "platform/panic.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>

#include "platform/thread_name.h"

namespace tovu::platform {
namespace {

void default_hook(const PanicInfo& info) {
  std::string text =
      fmt::format("thread '{}' panicked at {}:{}:{}:\n{}\n", current_thread_name(), info.file,
                  info.line, info.column, info.message.value_or("(no message)"));
  std::fputs(text.c_str(), stderr);
}

// The hook is the only process-wide state here; it is copied out under
// the lock and run outside it, so a hook may itself panic without deadlock.
std::mutex& hook_lock() {
  static std::mutex lock;
  return lock;
}

PanicHook& hook_slot() {
  static PanicHook hook = default_hook;
  return hook;
}

std::optional<std::string> current_exception_text() {
  std::exception_ptr current = std::current_exception();
  // Reached when terminate is called with nothing thrown, as when a joinable std::thread is
  // destroyed.
  if (!current) return "terminate called without an active exception";
  try {
    std::rethrow_exception(current);
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (...) {
    // A thrown value outside std::exception, such as an int, has no text; the default hook then
    // prints "(no message)".
    return std::nullopt;
  }
}

[[noreturn]] void terminate_handler() {
  PanicInfo info;
  info.message = current_exception_text();
  // The throw site is not known here, so line and column stay 0.
  info.file = "<unknown>";
  run_panic_hook(info);
  std::abort();
}

}  // namespace

PanicHook take_panic_hook() {
  std::lock_guard guard(hook_lock());
  PanicHook previous = std::move(hook_slot());
  // A moved-from std::function has an unspecified value, so the slot is refilled before the lock
  // is released.
  hook_slot() = default_hook;
  return previous;
}

void set_panic_hook(PanicHook hook) {
  std::lock_guard guard(hook_lock());
  hook_slot() = std::move(hook);
}

void run_panic_hook(const PanicInfo& info) {
  PanicHook hook;
  {
    std::lock_guard guard(hook_lock());
    hook = hook_slot();
  }
  // An empty hook may have been installed, and calling it would throw; it is skipped, and panic
  // still aborts.
  if (hook) hook(info);
}

void panic(std::string message, std::source_location where) {
  run_panic_hook(PanicInfo{std::move(message), where.file_name(), where.line(), where.column()});
  std::abort();
}

void route_terminate_to_panic_hook() { std::set_terminate(terminate_handler); }

}  // namespace tovu::platform
