#pragma once

#include <algorithm>
#include <cstddef>

#include "tensor/thread_pool.h"

namespace tovu::tensor::detail {

// Work of at least this many multiply-adds is spread over the pool.
inline constexpr double kParallelFlops = 1 << 21;
// Such work is cut into about this many pieces per thread, so that a thread
// that starts late holds nobody up.
inline constexpr size_t kPiecesPerThread = 3;

// Runs fn(a_begin, a_end, b_begin, b_end) over pieces covering [0, a) by [0,
// b), on the pool when `flops` pays for it. Cuts fall on multiples of the
// units (the kernels' tiles), and the longer side, counted in units, is cut
// first.
template <typename Fn>
void for_each_piece(size_t a, size_t a_unit, size_t b, size_t b_unit, double flops, Fn&& fn) {
  const size_t wanted = flops >= kParallelFlops ? thread_count() * kPiecesPerThread : 1;
  const size_t a_units = (a + a_unit - 1) / a_unit, b_units = (b + b_unit - 1) / b_unit;
  const bool a_first = a_units >= b_units;
  const size_t first = std::clamp<size_t>(wanted, 1, a_first ? a_units : b_units);
  const size_t second =
      std::clamp<size_t>((wanted + first - 1) / first, 1, a_first ? b_units : a_units);
  const size_t na = a_first ? first : second, nb = a_first ? second : first;
  auto cut = [](size_t units, size_t unit, size_t total, size_t pieces, size_t p) {
    return std::min(total, units * p / pieces * unit);
  };
  parallel_for(na * nb, [&](size_t p) {
    const size_t i = p % na, j = p / na;
    fn(cut(a_units, a_unit, a, na, i), cut(a_units, a_unit, a, na, i + 1),
       cut(b_units, b_unit, b, nb, j), cut(b_units, b_unit, b, nb, j + 1));
  });
}

}  // namespace tovu::tensor::detail
