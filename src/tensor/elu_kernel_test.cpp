#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <vector>

#include "tensor/kernels.h"

namespace tovu::tensor::kernels {
namespace {

// Every form must give the scalar form's bits: the codec's output depends on
// them. Negative inputs are where the exponential is taken; the sweep steps
// through their bit patterns from -0 to -inf, so it crosses every binade, the
// table's every entry and the cut-offs near -88 and -104.
TEST(Elu, EveryFormGivesTheScalarValues) {
  std::vector<float> x;
  for (uint32_t bits = 0x80000000u; bits <= 0xff800000u; bits += 997) {
    x.push_back(std::bit_cast<float>(bits));
  }
  constexpr float kInf = std::numeric_limits<float>::infinity();
  for (float v : {-0.0f, 0.0f, 1e-30f, 2.5f, kInf, -kInf, -88.0f, std::nextafter(-88.0f, 0.0f),
                  -103.97f, -104.0f, -1e-45f, -0x1p-25f, -0.34657359f, -1.0397208f,
                  std::numeric_limits<float>::quiet_NaN()}) {
    x.push_back(v);
  }
  for (const KernelSet* set : runnable_kernel_sets()) {
    for (float alpha : {1.0f, 0.5f}) {
      // Lengths off the vector widths take the tail path too.
      for (size_t n : {x.size(), x.size() - 3, size_t{5}, size_t{13}}) {
        std::vector<float> y(n);
        set->elu(x.data(), n, alpha, y.data());
        for (size_t i = 0; i < n; ++i) {
          const float expected = elu_value(x[i], alpha);
          ASSERT_EQ(std::bit_cast<uint32_t>(y[i]), std::bit_cast<uint32_t>(expected))
              << set->name << ": x " << x[i] << " alpha " << alpha << " n " << n;
        }
      }
    }
  }
}

}  // namespace
}  // namespace tovu::tensor::kernels
