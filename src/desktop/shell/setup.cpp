/*
 * Brings the application's back-end up once the window exists and winds telemetry down at exit.
 * setup_app loads the settings, settles whether analytics are on, starts crash reports and
 * telemetry with that one answer, and only then registers the AppState that takes over both the
 * settings and the telemetry handle. The self-test thread and the exit hook find that state
 * through app_state() and check it for null first.
 */
#include "desktop/shell/setup.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>

#include "common/text.h"
#include "desktop/app_state.h"
#include "desktop/settings.h"
#include "desktop/shell/dev_drop.h"
#include "desktop/shell/preview_check.h"
#include "desktop/worker/app_paths.h"
#include "platform/panic.h"
#include "platform/registry.h"
#include "telemetry/crash_hook.h"
#include "telemetry/opt_out.h"
#include "telemetry/process_flags.h"
#include "telemetry/telemetry.h"

namespace tovu::desktop::shell {

namespace fs = std::filesystem;

namespace {

// Results not saved elsewhere last until the next start. A file named
// "output" is not ours to remove; whatever cannot be deleted stays.
void clear_output_area(Shell& shell, const worker::AppPaths& paths) {
  // Without a local data directory nothing is cleared, and the page gets no output folder to play
  // from.
  auto local = paths.local_data_dir();
  if (!local) return;
  const fs::path output = *local / "output";
  std::error_code ec;
  // symlink_status does not follow links, so a link named "output" does not count as a directory
  // and its target keeps its files. Failures go to `ec` instead of being thrown out of start-up.
  if (fs::is_directory(fs::symlink_status(output, ec))) fs::remove_all(output, ec);
  // The page plays the jobs' results from here.
  shell.media.allow_folder(output);
}

}  // namespace

void setup_app(Shell& shell) {
  worker::SystemAppPaths paths;
  clear_output_area(shell, paths);
  Settings settings = load_settings();
  const fs::path config_dir = desktop::config_dir().value_or(fs::path());
  const std::string version = shell.config.version;
  auto program_dir = paths.resource_dir();
  telemetry::decide_analytics_opt_out(
      program_dir ? std::optional<fs::path>(*program_dir) : std::nullopt, config_dir,
      platform::Registry::for_this_user());
  const bool enabled = telemetry::telemetry_enabled_value(settings.analytics);
  telemetry::set_crash_report_folder(config_dir);
  telemetry::set_crash_reports_enabled(enabled);
  telemetry::install_crash_hook();
  telemetry::TelemetryHandle handle = telemetry::start_telemetry(config_dir, version, enabled);
  telemetry::telemetry_track(handle, "app_open");
  auto state = std::make_unique<AppState>();
  // `settings` is moved from here, so anything that reads it, like `enabled` above, has to come
  // earlier.
  state->settings.set(std::move(settings));
  state->telemetry = std::move(handle);
  register_app_state(std::move(state));

  const char* autotest = std::getenv("TOVU_AUTOTEST");
  if (autotest && is_valid_utf8(autotest)) {
    try {
      // The detached thread holds a reference to `shell`, which must therefore outlive it, but a
      // copy of the path.
      std::thread(run_autotest, std::ref(shell), std::string(autotest)).detach();
    } catch (const std::system_error& e) {
      platform::panic(fmt::format("failed to spawn thread: {}", e.what()));
    }
  }
}

void run_autotest(Shell& shell, std::string path) {
  shell.media.allow_file(path);
  for (int attempt = 0; attempt < 20; ++attempt) {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    // The counter stands at 1 in a fresh state, so 2 or more means that a job has been queued.
    if (AppState* state = app_state(); state && state->next_job_id.load() > 1) {
      check_preview_when_done(shell);
      return;
    }
    const bool auto_download = std::getenv("TOVU_AUTOTEST_DOWNLOAD") != nullptr;
    (void)worker::emit_event(shell.events, "dev:drop", dev_drop_payload(auto_download, path));
  }
}

void on_run_event(Shell&) {
  // There is no state when setup never ran, as in a second start that handed its activation to the
  // first.
  if (AppState* state = app_state()) telemetry::telemetry_shutdown(state->telemetry);
}

}  // namespace tovu::desktop::shell
