#pragma once

#include <cstddef>
#include <initializer_list>
#include <limits>

namespace tovu::tensor::detail {

// BLAS takes its sizes as int.
inline bool fits_blas(std::initializer_list<size_t> sizes) {
  for (size_t s : sizes) {
    if (s > static_cast<size_t>(std::numeric_limits<int>::max())) return false;
  }
  return true;
}

}  // namespace tovu::tensor::detail
