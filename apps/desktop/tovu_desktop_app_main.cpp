// The desktop program: its window with the web front-end, answering the
// page's commands until the window closes.

#include <cstdlib>

#include "desktop/shell/app_config.h"
#include "desktop/shell/setup.h"
#include "desktop/shell/shell_app.h"

int main() {
  using namespace tovu::desktop::shell;
  // Threads that outlive the event loop still reach it, so it is never freed.
  auto* shell = new Shell(build_app_config_on_large_stack(), nullptr, open_url_with_system);
  std::exit(run_shell(*shell, setup_app, on_run_event));
}
