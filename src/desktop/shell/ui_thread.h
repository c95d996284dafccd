#pragma once

#include <functional>

namespace tovu::desktop::shell {

// Queues `work` on the default main context, which only the user-interface
// thread runs, and returns at once, from any thread. WebKit and JavaScriptCore
// objects are touched only in such work: glib's own "invoke" would run it on
// the calling thread whenever that thread can take the main context.
void run_on_ui_thread(std::function<void()> work);

}  // namespace tovu::desktop::shell
