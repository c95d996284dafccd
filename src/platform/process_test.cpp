/*
 * Runs real programs through run_process and checks arguments, captured streams and exit codes. A
 * successful result means only that the program started; how it ended is in exit_code.
 */
#include "platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>

namespace tovu::platform {
namespace {

TEST(Process, PassesArgumentsUnchangedAndCapturesBothStreams) {
  // The shell takes the argument after the script as $0, so "$@" begins at "a b". printf repeats
  // its format for each argument, which makes the empty one visible as "||".
  auto r = run_process("/bin/sh", {"-c", "printf '%s|' \"$@\"; printf err >&2; exit 3", "sh", "a b",
                                   "", "$HOME", "'q'"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->standard_output, "a b||$HOME|'q'|");
  EXPECT_EQ(r->standard_error, "err");
  EXPECT_EQ(r->exit_code, 3);
}

TEST(Process, DrainsLargeOutputOnBothPipesWithoutStalling) {
  // Standard error is filled first, far beyond what a pipe holds by default: reading standard
  // output to its end first would deadlock with the blocked child.
  auto r =
      run_process("/bin/sh", {"-c", "head -c 3000000 /dev/zero >&2; head -c 3000000 /dev/zero"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->standard_error.size(), 3000000u);
  EXPECT_EQ(r->standard_output.size(), 3000000u);
}

TEST(Process, StandardInputIsTheNullDevice) {
  auto r = run_process("/bin/cat", {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->standard_output, "");
  EXPECT_EQ(r->exit_code, 0);
}

TEST(Process, AChildKilledByASignalIsAFailure) {
  auto r = run_process("/bin/sh", {"-c", "printf partial >&2; kill -KILL $$"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 128 + SIGKILL);
  EXPECT_EQ(r->standard_error, "partial");
}

// Signals that interrupt the waits (a handler installed without SA_RESTART)
// neither lose output nor end the wait early.
TEST(Process, InterruptedWaitsGoOn) {
  struct sigaction on_alarm {
  }, before{};
  // The default action of SIGALRM would end the test process, and an ignored signal would
  // interrupt nothing, so an empty handler is needed.
  on_alarm.sa_handler = [](int) {};
  ASSERT_EQ(::sigaction(SIGALRM, &on_alarm, &before), 0);
  itimerval every_ms{{0, 1000}, {0, 1000}}, off{};
  ::setitimer(ITIMER_REAL, &every_ms, nullptr);
  auto r = run_process("/bin/sh", {"-c",
                                   "sleep 0.1; head -c 300000 /dev/zero; sleep 0.1; "
                                   "head -c 300000 /dev/zero >&2; sleep 0.1; exit 4"});
  ::setitimer(ITIMER_REAL, &off, nullptr);
  ::sigaction(SIGALRM, &before, nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->standard_output.size(), 300000u);
  EXPECT_EQ(r->standard_error.size(), 300000u);
  EXPECT_EQ(r->exit_code, 4);
}

TEST(Process, AMissingProgramGivesItsErrno) {
  auto r = run_process("/nonexistent/prog", {});
  ASSERT_FALSE(r);
  // The exec fails in the forked child, and its errno comes back over the report pipe.
  EXPECT_EQ(r.error(), ENOENT);
}

}  // namespace
}  // namespace tovu::platform
