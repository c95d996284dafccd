#include "desktop/app_state.h"

#include <mutex>

namespace tovu::desktop {
namespace {

// The window framework's registry holds one state per process for its whole
// life; this is its stand-in.
struct Registry {
  std::mutex mutex;
  std::unique_ptr<AppState> state;
};

Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

}  // namespace

bool register_app_state(std::unique_ptr<AppState> state) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (r.state) return false;
  r.state = std::move(state);
  return true;
}

AppState* app_state() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.state.get();
}

}  // namespace tovu::desktop
