#include "telemetry/crash_hook.h"

#include <fmt/format.h>

#include <mutex>

#include "common/atomic_file.h"
#include "common/text.h"
#include "platform/stack_trace.h"
#include "platform/thread_name.h"
#include "telemetry/process_flags.h"
#include "telemetry/redact.h"

namespace tovu::telemetry {

namespace fs = std::filesystem;

CrashReport build_crash_report(const platform::PanicInfo& info, std::string thread,
                               std::string backtrace) {
  // File names and thread names are bytes, not text: the report is always
  // valid UTF-8 (an invalid byte becomes U+FFFD), so that it can be read back.
  std::string message = utf8_lossy(info.message.value_or("non-string panic payload"));
  return CrashReport{
      cut_at_char_boundary(redact_user_paths(message), kCrashMessageMaxBytes),
      utf8_lossy(fmt::format("{}:{}:{}", info.file, info.line, info.column)),
      utf8_lossy(thread),
      cut_at_char_boundary(redact_user_paths(utf8_lossy(backtrace)), kCrashBacktraceMaxBytes),
  };
}

void write_crash_report(const platform::PanicInfo& info) {
  // Two threads aborting together take turns, so the second one's abort cannot
  // end the process halfway through the first one's report; it then finds the
  // report and leaves it be. A thread never enters twice.
  static std::mutex writing;
  thread_local bool inside = false;
  if (inside) return;
  inside = true;
  std::lock_guard guard(writing);
  try {
    const fs::path* folder = crash_report_folder();
    std::error_code ec;
    if (crash_reports_enabled() && folder != nullptr &&
        !fs::exists(*folder / kCrashReportFile, ec)) {
      CrashReport report = build_crash_report(info, platform::current_thread_name(),
                                              platform::capture_stack_trace());
      fs::create_directories(*folder, ec);
      (void)write_new_file_atomic(*folder / kCrashReportFile, crash_report_json(report));
    }
  } catch (...) {
    // The hook must always hand over to the previous one.
  }
  inside = false;
}

void install_crash_hook() {
  static std::once_flag installed;
  std::call_once(installed, [] {
    platform::route_terminate_to_panic_hook();
    platform::PanicHook previous = platform::take_panic_hook();
    platform::set_panic_hook([previous](const platform::PanicInfo& info) {
      write_crash_report(info);
      if (previous) previous(info);
    });
  });
}

}  // namespace tovu::telemetry
