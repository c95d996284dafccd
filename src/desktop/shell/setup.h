#pragma once

#include <string>

#include "desktop/shell/shell.h"

namespace tovu::desktop::shell {

// The frame's side of start-up and exit, on the user-interface thread: clears
// the previous run's output, brings up crash reports and telemetry, registers
// the shared application state and, in self-test mode, starts the thread that
// drops the test file into the page.
void setup_app(Shell& shell);

// Body of the self-test thread: offers `path` to the page as a dropped file
// every 3 seconds, at most 20 times, until a job has been queued; then has the
// page check that the job's previews play once it is done.
void run_autotest(Shell& shell, std::string path);

// At the end of the event loop: tells the telemetry thread and gives it its
// moment to finish.
void on_run_event(Shell& shell);

}  // namespace tovu::desktop::shell
