// Runs one model download in its own process, so that a test can kill it
// midway. Arguments: local data folder, download base, key, destination, MiB.
#include <cstdlib>
#include <string>

#include "desktop/worker/event_recorder.h"
#include "desktop/worker/fixed_app_paths.h"
#include "desktop/worker/model_download.h"
#include "desktop/worker/model_events.h"

int main(int argc, char** argv) {
  using namespace tovu::desktop::worker;
  if (argc != 6) return 2;
  FixedAppPaths paths(argv[1]);
  EventRecorder events;
  DownloadConfig config;
  config.base = argv[2];
  DownloadSlot slot;
  run_model_download(AppHandle{paths, events}, config,
                     {ModelFile{argv[3], argv[4], std::strtoull(argv[5], nullptr, 10)}},
                     slot.try_start(), slot, [] { return std::vector<ModelFile>{}; });
  return events.wait_for(kModelDoneEvent, std::chrono::milliseconds(0)) ? 0 : 1;
}
