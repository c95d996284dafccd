#include "tensor/inplace.h"

#include <gtest/gtest.h>

#include "tensor/test_reference.h"

namespace tovu::tensor {
namespace {

using namespace test;

TEST(CopyInto, WritesThroughStridedSlicesInPlace) {
  // A cache [B, H, S, D] and new steps [B, H, T, D] taken as a view of a
  // differently ordered tensor, as the attention writes them.
  const Tensor cache = must(zeros({1, 3, 8, 4}));
  const Tensor steps = must(transpose(random_tensor({1, 2, 3, 4}, 1), 1, 2));
  const Tensor slot_view = must(narrow(cache, 2, 5, 2));
  ASSERT_TRUE(copy_into(slot_view, steps).ok());
  for (const Shape& i : all_indices(cache.shape())) {
    const bool written = i[2] >= 5 && i[2] < 7;
    ASSERT_EQ(at(cache, i), written ? at(steps, {i[0], i[1], i[2] - 5, i[3]}) : 0.0f);
  }
  // Into a scrambled destination, from a scrambled source.
  const Tensor src = random_tensor({2, 3}, 2);
  const Tensor dst = scrambled(must(zeros({2, 3})));
  ASSERT_TRUE(copy_into(dst, scrambled(src)).ok());
  for (const Shape& i : all_indices(src.shape())) ASSERT_EQ(at(dst, i), at(src, i));
}

TEST(CopyInto, OverlappingViewsAndMismatches) {
  // Shifting a row by one within the same storage reads every source value
  // before any is overwritten.
  const Tensor row = must(arange(0, 6, DType::F32));
  ASSERT_TRUE(copy_into(must(narrow(row, 0, 1, 5)), must(narrow(row, 0, 0, 5))).ok());
  EXPECT_EQ(must(to_vec1<float>(row)), (std::vector<float>{0, 0, 1, 2, 3, 4}));

  EXPECT_EQ(copy_into(must(zeros({2, 3})), must(zeros({3, 2}))).error().message(),
            "copy_into: cannot write f32 [3, 2] into f32 [2, 3]");
  EXPECT_EQ(copy_into(must(zeros({2})), must(arange(0, 2, DType::I64))).error().message(),
            "copy_into: cannot write i64 [2] into f32 [2]");
}

}  // namespace
}  // namespace tovu::tensor
