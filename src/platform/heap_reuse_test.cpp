#include "platform/heap_reuse.h"

#include <gtest/gtest.h>

#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>

namespace tovu::platform {
namespace {

// A block of a few megabytes comes from the heap rather than a mapping of its
// own, and once freed it stays with the process for the next one.
TEST(HeapReuse, BlocksOfAFewMegabytesComeFromTheHeapAndStayThere) {
  keep_freed_memory_for_reuse();
  constexpr size_t kBlock = size_t{2} << 20;
  const size_t mapped = mallinfo2().hblks;
  void* block = std::malloc(kBlock);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(mallinfo2().hblks, mapped);
  std::free(block);
  EXPECT_GE(mallinfo2().keepcost, kBlock);
}

}  // namespace
}  // namespace tovu::platform
#endif
