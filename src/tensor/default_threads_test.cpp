#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "tensor/thread_pool.h"
#include "testing/restricted_cpus.h"

namespace tovu::tensor {
namespace {

constexpr char kExpected[] = "TOVU_EXPECT_POOL_THREADS";
constexpr char kSelf[] = "ThreadPool.DefaultSizeFollowsTheAffinityMask";

// The pool is made at its first use, once per process: a fresh run of this
// program under a narrowed affinity mask shows the default size.
TEST(ThreadPool, DefaultSizeFollowsTheAffinityMask) {
  if (const char* expected = std::getenv(kExpected)) {
    EXPECT_EQ(thread_count(), std::stoul(expected));
    return;
  }
  cpu_set_t mine;
  ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
  if (CPU_COUNT(&mine) < 3) GTEST_SKIP() << "needs three CPUs";
  EXPECT_TRUE(testing::in_child_with_cpus(2, [] {
    setenv(kExpected, "2", 1);
    const std::string filter = std::string("--gtest_filter=") + kSelf;
    execl("/proc/self/exe", "tensor_test", filter.c_str(), static_cast<char*>(nullptr));
    return false;
  }));
}

}  // namespace
}  // namespace tovu::tensor
