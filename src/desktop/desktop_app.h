#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/settings_defaults.h"
#include "desktop/app_state.h"
#include "desktop/worker/app_handle.h"
#include "desktop/worker/download_config.h"
#include "desktop/worker/task_runtime.h"
#include "pipeline/engines.h"

namespace tovu::desktop {

// The window framework's URL opener: the system's default handler for an
// address, no particular program named.
class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  virtual Status<> open_url(const std::string& url) = 0;
};

// What the commands reach of the running application besides its shared
// state. Everything referred to lives as long as the application.
struct DesktopApp {
  // Its folders and its windows.
  worker::AppHandle handle;
  // What the job worker runs the pipeline with.
  const pipeline::Engines& engines;
  // Where the update check and the model download run.
  worker::TaskRuntime& runtime;
  UrlOpener& urls;
  // The folder of the running program; none when it cannot be determined.
  std::optional<std::filesystem::path> program_dir;
  worker::DownloadConfig download;
  std::chrono::seconds update_timeout{settings::kUpdateCheckTimeoutSeconds};
  // The registered shared state, or null before setup has registered it.
  std::function<AppState*()> state = app_state;
};

}  // namespace tovu::desktop
