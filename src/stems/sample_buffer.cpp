/*
 * Grows a vector's storage once and advises huge pages for the reserved bytes past its current
 * samples.
 */
#include "stems/sample_buffer.h"

#include "platform/huge_pages.h"

namespace tovu::stems {

void reserve_samples(std::vector<float>& samples, size_t count) {
  if (count <= samples.capacity()) return;
  samples.reserve(count);
  platform::advise_huge_pages(samples.data() + samples.size(),
                              (count - samples.size()) * sizeof(float));
}

}  // namespace tovu::stems
