#pragma once

#include <functional>
#include <string_view>

#include "common/error.h"
#include "common/json_value.h"
#include "desktop/worker/app_handle.h"
#include "desktop/worker/download_config.h"
#include "desktop/worker/download_slot.h"
#include "desktop/worker/task_runtime.h"

namespace tovu::desktop::worker {

// The files still to download for language `to`, as a JSON array of model
// files.
Result<JsonValue> missing_models(const AppPaths& app, std::string_view to);

// What the download commands reach besides the application.
struct DownloadServices {
  DownloadSlot& slot;
  TaskRuntime& runtime;
  DownloadConfig config;
  // Records the usage event of a download that starts.
  std::function<void()> record_started;
};

// Starts the download of what language `to` is missing and returns at once;
// the outcome arrives as an event. With nothing missing only "model:done" is
// sent. Refused while another download runs.
Status<> download_models(const AppHandle& app, DownloadServices& services, std::string_view to);

// Asks the running download, if any, to stop at its next chunk.
void cancel_download(DownloadSlot& slot);

}  // namespace tovu::desktop::worker
