#include "stems/sample_buffer.h"

#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace tovu::stems {

void reserve_samples(std::vector<float>& samples, size_t count) {
  if (count <= samples.capacity()) return;
  samples.reserve(count);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
  auto begin = reinterpret_cast<uintptr_t>(samples.data() + samples.size());
  auto end = reinterpret_cast<uintptr_t>(samples.data() + count);
  begin = (begin + kHugePage - 1) & ~(kHugePage - 1);
  end &= ~(kHugePage - 1);
  // Only advice: without huge pages the memory works the same.
  if (begin < end) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#endif
}

}  // namespace tovu::stems
