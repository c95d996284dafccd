#pragma once

#include <cstddef>
#include <vector>

namespace tovu::stems {

// Reserves room for `count` samples. Whole tracks are hundreds of megabytes:
// the fresh memory is backed by huge pages where the system offers them, so
// that first touching it faults 2 MiB at a time instead of 4 KiB.
void reserve_samples(std::vector<float>& samples, size_t count);

}  // namespace tovu::stems
