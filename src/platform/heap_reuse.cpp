#include "platform/heap_reuse.h"

// Any C library header says which library this is (__GLIBC__).
#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tovu::platform {
namespace {

// Blocks below this size come from the allocator's heaps, whose freed space
// is reused; larger ones (a model file read whole, a long signal) are mapped
// and unmapped on their own.
constexpr int kMappedBlockBytes = 4 << 20;
// Free space at the top of a heap is given back only past this much.
constexpr int kKeptTopBytes = 64 << 20;

}  // namespace

void keep_freed_memory_for_reuse() {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, kMappedBlockBytes);
  mallopt(M_TRIM_THRESHOLD, kKeptTopBytes);
#endif
}

}  // namespace tovu::platform
