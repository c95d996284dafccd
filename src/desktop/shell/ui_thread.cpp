/*
 * Moves the closure to the heap and hands it to an idle source, whose callback runs it once and
 * frees it.
 */
#include "desktop/shell/ui_thread.h"

#include <glib.h>

#include <memory>

namespace tovu::desktop::shell {

namespace {

gboolean run_once(gpointer data) {
  std::unique_ptr<std::function<void()>> work(static_cast<std::function<void()>*>(data));
  (*work)();
  // Removing the source keeps the freed closure from being run again.
  return G_SOURCE_REMOVE;
}

}  // namespace

void run_on_ui_thread(std::function<void()> work) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_once, new std::function<void()>(std::move(work)),
                  nullptr);
}

}  // namespace tovu::desktop::shell
