#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "desktop/worker/app_handle.h"
#include "desktop/worker/download_config.h"
#include "desktop/worker/download_slot.h"
#include "desktop/worker/model_file.h"

namespace tovu::desktop::worker {

// Where the bytes of a file in transfer are kept: the final path with its
// extension replaced by "part", or with ".part" appended when it has none.
std::filesystem::path partial_path(const std::filesystem::path& final_path);

// Fetches `files` in order into the models folder, skipping those present and
// resuming partial ones, with "model:progress" events on the way. At the end,
// whatever happened, empties `slot` and then sends "model:done" or
// "model:error". Runs on the task runtime; `slot` outlives it.
void run_model_download(AppHandle app, const DownloadConfig& config, std::vector<ModelFile> files,
                        CancelFlag cancel, DownloadSlot& slot);

}  // namespace tovu::desktop::worker
