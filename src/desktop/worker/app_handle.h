#pragma once

#include "desktop/worker/app_paths.h"
#include "desktop/worker/event_sink.h"

namespace tovu::desktop::worker {

// What the back-end holds of the running application: its folders and the way
// to its windows.
struct AppHandle {
  const AppPaths& paths;
  EventSink& events;
};

}  // namespace tovu::desktop::worker
