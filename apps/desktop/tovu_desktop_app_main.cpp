// The desktop program: its window with the web front-end, answering the
// page's commands until the window closes.

#include <cstdlib>

#include "desktop/desktop_app.h"
#include "desktop/shell/app_config.h"
#include "desktop/shell/command_bridge.h"
#include "desktop/shell/setup.h"
#include "desktop/shell/shell_app.h"
#include "desktop/worker/app_paths.h"
#include "desktop/worker/download_config.h"
#include "desktop/worker/task_runtime.h"
#include "pipeline/engine_set.h"
#include "platform/heap_reuse.h"

int main() {
  tovu::platform::keep_freed_memory_for_reuse();
  using namespace tovu::desktop;
  // Threads that outlive the event loop still reach these, so they are never
  // freed.
  auto* shell =
      new shell::Shell(shell::build_app_config_on_large_stack(), shell::open_url_with_system);
  auto* paths = new worker::SystemAppPaths;
  auto* engine_set = new tovu::pipeline::EngineSet(tovu::pipeline::make_engines());
  auto* engines = new tovu::pipeline::Engines(engine_set->engines());
  auto* runtime = new worker::TaskRuntime(2);
  auto* urls = new shell::SystemUrlOpener;
  auto program_dir = paths->resource_dir();
  auto* app = new DesktopApp{{*paths, shell->events},
                             *engines,
                             *runtime,
                             *urls,
                             program_dir ? std::optional(*program_dir) : std::nullopt,
                             worker::download_config_from_settings()};
  shell->invoke = shell::command_handler(*app);
  std::exit(shell::run_shell(*shell, shell::setup_app, shell::on_run_event));
}
