#pragma once

// The last steps of the kernels' summation order, shared by the levels that
// have 256-bit vectors. Like kernel_loops.h, each kernels_<level>.cpp includes
// this inside its target region and everything here has internal linkage.
#include "tensor/vector_intrinsics.h"

namespace tovu::tensor::kernels {
namespace {

// The eight lanes of t added as kernels.h orders them: the two halves, then
// lanes two apart, then the last pair.
inline float add_eight_lanes(__m256 t) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(t), _mm256_extractf128_ps(t, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}

}  // namespace
}  // namespace tovu::tensor::kernels
