#include "tensor/conv_linear.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>

#include "tensor/conv.h"
#include "tensor/test_reference.h"

namespace tovu::tensor {
namespace {

using namespace test;

// Within `tolerance` of the wanted value, relative to it where it exceeds 1.
void expect_near_all(const Tensor& got, const Tensor& want, float tolerance) {
  ASSERT_EQ(got.shape(), want.shape());
  for (const Shape& i : all_indices(want.shape())) {
    const float w = at(want, i);
    ASSERT_NEAR(at(got, i), w, tolerance * std::max(1.0f, std::abs(w))) << format_shape(i);
  }
}

// The stored 16-bit form of a weight and the exact f32 values it holds.
std::pair<Tensor, Tensor> stored_and_wide(const Tensor& weight, DType dtype) {
  Tensor stored = must(to_dtype(weight, dtype));
  return {stored, must(to_dtype(stored, DType::F32))};
}

struct Case {
  size_t batch, in_channels, out_channels, steps, kernel, stride, dilation;
};

// Single output steps (the matrix-vector form), several, batches, strides
// and dilations, and a signal long enough to be convolved in several blocks.
constexpr Case kCases[] = {
    {1, 3, 5, 7, 7, 1, 1},      {1, 4, 6, 2, 2, 2, 1},  {2, 3, 4, 11, 3, 2, 2},
    {1, 8, 3, 9, 1, 1, 1},      {2, 5, 2, 13, 4, 3, 1}, {1, 40, 33, 5, 3, 1, 2},
    {1, 64, 2, 10000, 7, 1, 1},
};

TEST(ConvLinear, ConvolutionMatchesTheGeneralConvolution) {
  uint32_t seed = 1;
  for (const Case& c : kCases) {
    const Tensor x = scrambled(random_tensor({c.batch, c.in_channels, c.steps}, seed++));
    const Tensor weight = random_tensor({c.out_channels, c.in_channels, c.kernel}, seed++);
    const Tensor bias = random_tensor({c.out_channels}, seed++);
    for (DType dtype : {DType::F32, DType::F16, DType::BF16}) {
      SCOPED_TRACE(testing::Message()
                   << "steps " << c.steps << " kernel " << c.kernel << " " << dtype_name(dtype));
      auto [stored, wide] = stored_and_wide(weight, dtype);
      // The two add up to 448 products in different orders.
      const Tensor want = must(conv1d(x, wide, &bias, c.stride, c.dilation, 1));
      expect_near_all(must(conv1d_linear(x, stored, &bias, c.stride, c.dilation)), want, 5e-5f);
      expect_near_all(must(conv1d_linear(x, stored, nullptr, c.stride, c.dilation)),
                      must(conv1d(x, wide, nullptr, c.stride, c.dilation, 1)), 5e-5f);
    }
  }
}

// Long signals and single steps take different kernels; an output step must
// have the bits it has when convolved alone.
TEST(ConvLinear, EveryOutputStepHasTheBitsItHasAlone) {
  const Case cases[] = {
      {1, 64, 32, 200, 3, 1, 1}, {2, 20, 7, 70, 3, 1, 3}, {1, 9, 40, 40, 7, 1, 1}};
  uint32_t seed = 90;
  for (const Case& c : cases) {
    const Tensor x = random_tensor({c.batch, c.in_channels, c.steps}, seed++);
    const Tensor weight = must(
        to_dtype(random_tensor({c.out_channels, c.in_channels, c.kernel}, seed++), DType::BF16));
    const Tensor bias = random_tensor({c.out_channels}, seed++);
    const Tensor all = must(conv1d_linear(x, weight, &bias, 1, c.dilation));
    const size_t span = (c.kernel - 1) * c.dilation + 1;
    for (size_t t = 0; t < all.dim(2); ++t) {
      const Tensor alone =
          must(conv1d_linear(must(narrow(x, 2, t, span)), weight, &bias, 1, c.dilation));
      for (size_t b = 0; b < c.batch; ++b) {
        for (size_t o = 0; o < c.out_channels; ++o) {
          ASSERT_EQ(std::bit_cast<uint32_t>(at(all, {b, o, t})),
                    std::bit_cast<uint32_t>(at(alone, {b, o, 0})))
              << c.steps << " steps, output " << b << ", " << o << ", " << t;
        }
      }
    }
  }
}

TEST(ConvLinear, TransposedConvolutionsMatchTheGeneralOne) {
  uint32_t seed = 50;
  for (const Case& c : kCases) {
    const Tensor x = scrambled(random_tensor({c.batch, c.in_channels, c.steps}, seed++));
    const Tensor weight = random_tensor({c.in_channels, c.out_channels, c.kernel}, seed++);
    const Tensor depthwise = random_tensor({c.in_channels, 1, c.kernel}, seed++);
    const Tensor bias = random_tensor({c.out_channels}, seed++);
    const Tensor depth_bias = random_tensor({c.in_channels}, seed++);
    for (DType dtype : {DType::F32, DType::F16, DType::BF16}) {
      SCOPED_TRACE(testing::Message()
                   << "steps " << c.steps << " kernel " << c.kernel << " " << dtype_name(dtype));
      auto [stored, wide] = stored_and_wide(weight, dtype);
      const Tensor rows = must(transposed_conv_rows(stored));
      EXPECT_EQ(rows.dtype(), dtype);
      expect_near_all(must(conv_transpose1d_linear(x, rows, c.kernel, &bias, c.stride)),
                      must(conv_transpose1d(x, wide, &bias, c.stride, 1, 1)), 1e-5f);
      auto [stored_depth, wide_depth] = stored_and_wide(depthwise, dtype);
      expect_near_all(
          must(conv_transpose1d_depthwise(x, stored_depth, &depth_bias, c.stride)),
          must(conv_transpose1d(x, wide_depth, &depth_bias, c.stride, 1, c.in_channels)), 1e-5f);
    }
  }
}

TEST(ConvLinear, OperandsThatDoNotFitFail) {
  const Tensor x = random_tensor({1, 3, 4}, 7);
  const Tensor w = random_tensor({2, 3, 5}, 8);
  EXPECT_FALSE(conv1d_linear(x, w, nullptr, 1, 1).ok());  // kernel longer than the input
  EXPECT_FALSE(conv1d_linear(x, random_tensor({2, 4, 1}, 9), nullptr, 1, 1).ok());
  EXPECT_FALSE(conv1d_linear(x, must(zeros({2, 3, 1}, DType::I64)), nullptr, 1, 1).ok());
  const Tensor bias = random_tensor({3}, 10);
  EXPECT_FALSE(conv1d_linear(x, random_tensor({2, 3, 1}, 9), &bias, 1, 1).ok());
  EXPECT_FALSE(conv_transpose1d_linear(x, random_tensor({8, 2}, 11), 4, nullptr, 2).ok());
  EXPECT_FALSE(conv_transpose1d_depthwise(x, random_tensor({3, 2, 2}, 12), nullptr, 2).ok());
  EXPECT_FALSE(conv_transpose1d_depthwise(random_tensor({1, 3, 0}, 13),
                                          random_tensor({3, 1, 2}, 12), nullptr, 2)
                   .ok());
}

}  // namespace
}  // namespace tovu::tensor
