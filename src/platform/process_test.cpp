#include "platform/process.h"

#include <gtest/gtest.h>

namespace tovu::platform {
namespace {

TEST(Process, PassesArgumentsUnchangedAndCapturesBothStreams) {
  auto r = run_process("/bin/sh", {"-c", "printf '%s|' \"$@\"; printf err >&2; exit 3", "sh", "a b",
                                   "", "$HOME", "'q'"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->standard_output, "a b||$HOME|'q'|");
  EXPECT_EQ(r->standard_error, "err");
  EXPECT_EQ(r->exit_code, 3);
}

TEST(Process, DrainsLargeOutputOnBothPipesWithoutStalling) {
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

TEST(Process, AMissingProgramGivesItsErrno) {
  auto r = run_process("/nonexistent/prog", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ENOENT);
}

}  // namespace
}  // namespace tovu::platform
