#include "desktop/shell/ui_thread.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <thread>

namespace tovu::desktop::shell {
namespace {

// Work queued from another thread runs where the main context is iterated,
// also at a moment when nobody holds that context (glib's "invoke" would then
// run it on the calling thread).
TEST(RunOnUiThread, RunsWhereTheMainContextIsIteratedNeverOnTheCaller) {
  std::thread::id ran_on;
  std::thread([&] { run_on_ui_thread([&] { ran_on = std::this_thread::get_id(); }); }).join();
  EXPECT_EQ(ran_on, std::thread::id());
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

}  // namespace
}  // namespace tovu::desktop::shell
