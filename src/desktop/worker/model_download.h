#pragma once

#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "desktop/worker/app_handle.h"
#include "desktop/worker/download_config.h"
#include "desktop/worker/download_slot.h"
#include "desktop/worker/model_file.h"

namespace tovu::desktop::worker {

// Where the bytes of a file in transfer are kept: the final path with its
// extension replaced by "part", or with ".part" appended when it has none.
std::filesystem::path partial_path(const std::filesystem::path& final_path);

// The files still missing, looked up afresh.
using StillMissing = std::function<Result<std::vector<ModelFile>>()>;

// Fetches `files` in order into the models folder, skipping those present and
// resuming partial ones (with If-Range, so a file changed since starts
// afresh), with "model:progress" events on the way. A file is put in place
// only once its format shows it whole (check_model_file); one that fails is
// deleted. Programs whose digest is unknown are not fetched: they come from
// the system's packages. At the end, whatever happened, empties `slot` and then sends
// "model:done" only when `still_missing` finds nothing missing, else
// "model:error" saying what is. Runs on the task runtime; `slot` outlives it.
void run_model_download(AppHandle app, const DownloadConfig& config, std::vector<ModelFile> files,
                        CancelFlag cancel, DownloadSlot& slot, const StillMissing& still_missing);

}  // namespace tovu::desktop::worker
