/*
 * Checks the CPU count against the affinity mask, first for this process and then in children
 * limited to one and two CPUs.
 */
#include "platform/cpus.h"

#include <gtest/gtest.h>
#include <sched.h>

#include "testing/restricted_cpus.h"

namespace tovu::platform {
namespace {

TEST(Cpus, CountsTheAffinityMaskNotTheMachine) {
  cpu_set_t mine;
  ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
  EXPECT_EQ(available_cpus(), static_cast<unsigned>(CPU_COUNT(&mine)));
  // The two-CPU child cannot be set up from a mask holding only one.
  if (CPU_COUNT(&mine) < 2) GTEST_SKIP() << "needs two CPUs";
  for (int count : {1, 2}) {
    EXPECT_TRUE(testing::in_child_with_cpus(count, [count] {
      return available_cpus() == static_cast<unsigned>(count);
    })) << count;
  }
}

}  // namespace
}  // namespace tovu::platform
