/*
 * Checks the names threads report and what reaches standard error when a panic or an uncaught
 * exception ends the process. Each crash runs inside a death test, so the hooks it installs stay
 * in the child process and its output is matched as one regular expression.
 */
#include "platform/panic.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/thread_name.h"

namespace tovu::platform {
namespace {

TEST(ThreadName, MainNamedAndUnnamedThreads) {
  EXPECT_EQ(current_thread_name(), "main");
  std::string unnamed, named;
  std::thread([&] { unnamed = current_thread_name(); }).join();
  std::thread([&] {
    set_current_thread_name("telemetry");
    named = current_thread_name();
  }).join();
  EXPECT_EQ(unnamed, "unnamed");
  EXPECT_EQ(named, "telemetry");
}

TEST(PanicDeathTest, HookRunsOnTheAbortingThreadBeforeThePreviousOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto crash = [] {
    PanicHook previous = take_panic_hook();
    // The previous hook is captured by value because crash's local is separate from the hook that
    // outlives this statement.
    set_panic_hook([previous](const PanicInfo& info) {
      fprintf(stderr, "first: %s on %s\n", info.message.value_or("?").c_str(),
              current_thread_name().c_str());
      previous(info);
    });
    std::thread([] {
      set_current_thread_name("worker");
      panic("bad index");
    }).join();
  };
  // One pattern spans both lines, so their order is checked too: the new hook's line must come
  // directly before the previous hook's.
  EXPECT_DEATH(crash(),
               "first: bad index on worker\nthread 'worker' panicked at .*panic_test.cpp:");
}

TEST(PanicDeathTest, UncaughtExceptionsReachTheHook) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto crash = [] {
    route_terminate_to_panic_hook();
    std::thread([] { (void)std::vector<int>().at(3); }).join();
  };
  EXPECT_DEATH(crash(), "thread 'unnamed' panicked at <unknown>:0:0:\n.*vector");
  auto untyped = [] {
    route_terminate_to_panic_hook();
    // An int carries no what() text, hence the placeholder message.
    std::thread([] { throw 42; }).join();
  };
  EXPECT_DEATH(untyped(), "thread 'unnamed' panicked at <unknown>:0:0:\n\\(no message\\)");
}

}  // namespace
}  // namespace tovu::platform
