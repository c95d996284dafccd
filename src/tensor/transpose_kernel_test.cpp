#include <gtest/gtest.h>

#include <vector>

#include "tensor/kernels.h"

namespace tovu::tensor::kernels {
namespace {

// Sizes on and off the 8 x 8 and 16 x 16 blocks and the 64-element tiles,
// rows at unrelated places of one buffer, a destination wider than the rows.
TEST(TransposeRows, EverySetCopiesEveryElementToItsPlace) {
  std::vector<float> source(20000);
  for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<float>(i);
  for (size_t count : {1, 7, 8, 13, 16, 17, 70}) {
    for (size_t length : {1, 8, 9, 16, 33, 64, 65, 130}) {
      std::vector<const float*> rows(count);
      for (size_t r = 0; r < count; ++r) rows[r] = source.data() + (r * 131 + r % 3) % 19000;
      const size_t ld = count + 3;
      for (const KernelSet* set : runnable_kernel_sets()) {
        std::vector<float> dst(length * ld, -1.0f);
        set->transpose_rows(rows.data(), count, length, dst.data(), ld);
        for (size_t i = 0; i < length; ++i) {
          for (size_t c = 0; c < ld; ++c) {
            const float expected = c < count ? rows[c][i] : -1.0f;
            ASSERT_EQ(dst[i * ld + c], expected)
                << set->name << ": " << count << " x " << length << " at " << i << ", " << c;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace tovu::tensor::kernels
