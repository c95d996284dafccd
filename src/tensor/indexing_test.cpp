/*
 * Checks compare, masked_fill and gather_rows against values worked out per index. Scrambled
 * inputs are used for the filled tensor and the table, so results must not depend on memory
 * layout. Refused inputs are checked too, by exact message for indices out of range.
 */
#include "tensor/indexing.h"

#include <gtest/gtest.h>

#include <limits>

#include "tensor/test_reference.h"

namespace tovu::tensor {
namespace {

using namespace test;

TEST(Indexing, CompareAndMaskedFillBroadcast) {
  const Tensor col = must(reshape(must(arange(0, 3, DType::F32)), {3, 1}));
  const Tensor row = must(reshape(must(arange(0, 4, DType::F32)), {1, 4}));
  const struct {
    Comparison op;
    bool (*reference)(float, float);
  } cases[] = {
      {Comparison::Less, [](float a, float b) { return a < b; }},
      {Comparison::LessEqual, [](float a, float b) { return a <= b; }},
      {Comparison::Greater, [](float a, float b) { return a > b; }},
      {Comparison::GreaterEqual, [](float a, float b) { return a >= b; }},
      {Comparison::Equal, [](float a, float b) { return a == b; }},
  };
  const Tensor x = random_tensor({2, 3, 4}, 1);
  const float inf = std::numeric_limits<float>::infinity();
  for (const auto& c : cases) {
    // The row is the first operand, so at mask index {i, j} the comparison is j <op> i.
    const Tensor mask = must(compare(row, col, c.op));
    ASSERT_EQ(mask.dtype(), DType::Bool);
    ASSERT_EQ(mask.shape(), (Shape{3, 4}));
    // The [3, 4] mask lacks x's first axis, so both blocks of x are filled alike.
    const Tensor filled = must(masked_fill(scrambled(x), mask, -inf));
    for (const Shape& i : all_indices(x.shape())) {
      const bool hit = c.reference(static_cast<float>(i[2]), static_cast<float>(i[1]));
      ASSERT_EQ(at<uint8_t>(mask, {i[1], i[2]}), hit ? 1 : 0);
      ASSERT_EQ(at(filled, i), hit ? -inf : at(x, i));
    }
  }
  EXPECT_FALSE(masked_fill(x, must(zeros({3, 4})), 0.0f).ok());  // mask must be Bool
  // Sizes 3 and 2 on the first axis cannot be broadcast.
  EXPECT_FALSE(compare(col, must(zeros({2, 1})), Comparison::Less).ok());
}

TEST(Indexing, GatherRowsPicksRowsAndRefusesOutOfRange) {
  const Tensor table = random_tensor({5, 2, 3}, 2);
  // Row 4 is asked for twice, so a repeated index must yield its row each time.
  const Tensor ids = must(from_vector<int64_t>({4, 0, 4, 2}, {2, 2}));
  const Tensor rows = must(gather_rows(scrambled(table), ids));
  ASSERT_EQ(rows.shape(), (Shape{2, 2, 2, 3}));
  const int64_t picked[] = {4, 0, 4, 2};
  for (const Shape& i : all_indices(rows.shape())) {
    // The index pair is flattened row by row: {1, 0} reads picked[2], which is 4.
    ASSERT_EQ(at(rows, i), at(table, {static_cast<size_t>(picked[i[0] * 2 + i[1]]), i[2], i[3]}));
  }
  // A single index keeps its axis of size 1.
  EXPECT_EQ(must(gather_rows(table, must(from_vector<uint32_t>({1}, {1})))).shape(),
            (Shape{1, 2, 3}));
  EXPECT_EQ(gather_rows(table, must(from_vector<int64_t>({1, 5}, {2}))).error().message(),
            "gather_rows: index 5 out of range for 5 rows");
  EXPECT_EQ(gather_rows(table, must(from_vector<int64_t>({-1}, {1}))).error().message(),
            "gather_rows: index -1 out of range for 5 rows");
  // Indices of type f32 are refused.
  EXPECT_FALSE(gather_rows(table, random_tensor({1}, 3)).ok());
}

}  // namespace
}  // namespace tovu::tensor
