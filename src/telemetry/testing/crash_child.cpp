// A program that sets crash reporting up as the desktop application does and
// then aborts on a programming error in a second thread named "worker".
//
//   crash_child <report folder> <enabled: 0|1> <panic|throw> <message>
//
// It runs as a user whose home is /home/ann (C:\Users\ann) named "ann", and
// whose other name is "telemetry", so that the source and program paths in the
// stack trace show the redaction of a name inside longer paths.

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/panic.h"
#include "platform/thread_name.h"
#include "telemetry/crash_hook.h"
#include "telemetry/process_flags.h"

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  ::setenv("HOME", "/home/ann", 1);
  ::setenv("USERPROFILE", "C:\\Users\\ann", 1);
  ::setenv("USERNAME", "ann", 1);
  ::setenv("USER", "telemetry", 1);
  using namespace tovu;
  telemetry::set_crash_report_folder(argv[1]);
  telemetry::set_crash_reports_enabled(std::string(argv[2]) == "1");
  telemetry::install_crash_hook();
  std::string mode = argv[3], message = argv[4];
  std::thread([&] {
    platform::set_current_thread_name("worker");
    if (mode == "panic") platform::panic(message);
    throw std::out_of_range(message);
  }).join();
  return 0;
}
