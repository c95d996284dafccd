#pragma once

#include <functional>

#include "desktop/shell/shell.h"

namespace tovu::desktop::shell {

// Runs the application's event loop: a single instance per user session (a
// second start hands its activation to the first and ends), the window "main"
// and then `setup` on the first activation, `exit` when the loop has ended.
// Returns the loop's exit status.
int run_shell(Shell& shell, std::function<void(Shell&)> setup, std::function<void(Shell&)> exit);

// A second start: brings the window to the front and gives it the focus.
void on_second_instance(Shell& shell);

}  // namespace tovu::desktop::shell
