/*
 * Holds the linear-layer convolutions to two standards. Against the general convolutions of conv.h
 * they must agree within a tolerance, since the sums run in another order. Against themselves they
 * must agree bit for bit, however a signal is cut, batched or spread over threads. The chain
 * kernels are also compared with a plain scalar loop that fixes their order of summation, and
 * operands that do not fit must give an error. Inputs come from seeded generators, and a 16-bit
 * weight is compared through the f32 values it really holds.
 */
#include "tensor/conv_linear.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>

#include "tensor/conv.h"
#include "tensor/kernels.h"
#include "tensor/test_reference.h"
#include "tensor/thread_pool.h"

namespace tovu::tensor {
namespace {

using namespace test;

// Within `tolerance` of the wanted value, relative to it where it exceeds 1.
void expect_near_all(const Tensor& got, const Tensor& want, float tolerance) {
  // Shapes are compared first because the loop reads got at indices taken from want.
  ASSERT_EQ(got.shape(), want.shape());
  for (const Shape& i : all_indices(want.shape())) {
    const float w = at(want, i);
    // With a tolerance of 5e-5, a wanted value of 200 may be off by 0.01, while one of 0.1 may
    // still be off by 5e-5, so sums that cancel to nearly zero are not held to a relative error.
    ASSERT_NEAR(at(got, i), w, tolerance * std::max(1.0f, std::abs(w))) << format_shape(i);
  }
}

// The stored 16-bit form of a weight and the exact f32 values it holds.
std::pair<Tensor, Tensor> stored_and_wide(const Tensor& weight, DType dtype) {
  // The wide copy is made from the stored tensor and not from weight, so rounding to 16 bits is in
  // both operands and never counts as a convolution error.
  Tensor stored = must(to_dtype(weight, dtype));
  return {stored, must(to_dtype(stored, DType::F32))};
}

// Fields are filled by position. A forward case needs steps of at least (kernel - 1) * dilation +
// 1: {1, 4, 6, 2, 2, 2, 1} has a span of 2 over 2 steps and so gives exactly one output step.
// Tests of the transposed direction ignore dilation.
struct Case {
  size_t batch, in_channels, out_channels, steps, kernel, stride, dilation;
};

// Single output steps (the matrix-vector form), several, batches, strides
// and dilations, and a signal long enough to be convolved in several blocks.
constexpr Case kCases[] = {
    {1, 3, 5, 7, 7, 1, 1},      {1, 4, 6, 2, 2, 2, 1},      {2, 3, 4, 11, 3, 2, 2},
    {1, 8, 3, 9, 1, 1, 1},      {2, 5, 2, 13, 4, 3, 1},     {1, 40, 33, 5, 3, 1, 2},
    {1, 64, 2, 10000, 7, 1, 1}, {1, 1, 64, 13446, 7, 1, 1},
};

TEST(ConvLinear, ConvolutionMatchesTheGeneralConvolution) {
  uint32_t seed = 1;
  for (const Case& c : kCases) {
    // x goes through scrambled before both convolutions, so the two read the same operand.
    const Tensor x = scrambled(random_tensor({c.batch, c.in_channels, c.steps}, seed++));
    const Tensor weight = random_tensor({c.out_channels, c.in_channels, c.kernel}, seed++);
    const Tensor bias = random_tensor({c.out_channels}, seed++);
    for (DType dtype : {DType::F32, DType::F16, DType::BF16}) {
      SCOPED_TRACE(testing::Message()
                   << "steps " << c.steps << " kernel " << c.kernel << " " << dtype_name(dtype));
      auto [stored, wide] = stored_and_wide(weight, dtype);
      // The two add up to 448 products in different orders.
      const Tensor want = must(conv1d(x, wide, &bias, c.stride, c.dilation, 1));
      // The bound is wider than the 1e-5 of the transposed test: with 64 input channels and kernel
      // 7, one output adds 64 * 7 = 448 products, and each order of adding rounds differently.
      expect_near_all(must(conv1d_linear(x, stored, &bias, c.stride, c.dilation)), want, 5e-5f);
      expect_near_all(must(conv1d_linear(x, stored, nullptr, c.stride, c.dilation)),
                      must(conv1d(x, wide, nullptr, c.stride, c.dilation, 1)), 5e-5f);
    }
  }
}

// Signals of 16 output steps or more take the chain form; an output step
// must have the bits it has in the shortest such signal that holds it,
// wherever it falls in the register tiles and whatever the batch.
TEST(ConvLinear, EveryOutputStepHasTheBitsItHasInAShortSignal) {
  // These give 198, 64 and 34 output steps, all at least kShort, which the subtraction for first
  // below relies on: its operands are unsigned and would wrap.
  const Case cases[] = {
      {1, 64, 32, 200, 3, 1, 1}, {2, 20, 7, 70, 3, 1, 3}, {1, 9, 40, 40, 7, 1, 1}};
  constexpr size_t kShort = 16;
  uint32_t seed = 90;
  for (const Case& c : cases) {
    const Tensor x = random_tensor({c.batch, c.in_channels, c.steps}, seed++);
    const Tensor weight = must(
        to_dtype(random_tensor({c.out_channels, c.in_channels, c.kernel}, seed++), DType::BF16));
    const Tensor bias = random_tensor({c.out_channels}, seed++);
    const Tensor all = must(conv1d_linear(x, weight, &bias, 1, c.dilation));
    // The input steps one output step reaches over: kernel 3 with dilation 3 gives 7.
    const size_t span = (c.kernel - 1) * c.dilation + 1;
    for (size_t t = 0; t < all.dim(2); ++t) {
      // The window starts at step t until fewer than 16 steps remain, then stays at the last 16.
      // With 198 output steps, t = 190 gives first = 182, and the step is found at index 8 of the
      // part.
      const size_t first = std::min(t, all.dim(2) - kShort);
      // Sixteen output steps need span + 15 input steps, 22 for a span of 7. The stride is 1, so
      // output step first begins at input step first and one offset serves both signals.
      const Tensor part = must(conv1d_linear(must(narrow(x, 2, first, span + kShort - 1)), weight,
                                             &bias, 1, c.dilation));
      for (size_t b = 0; b < c.batch; ++b) {
        for (size_t o = 0; o < c.out_channels; ++o) {
          // Comparing bit patterns tells 0 from -0 and lets equal NaNs match, which a float
          // comparison would not do.
          ASSERT_EQ(std::bit_cast<uint32_t>(at(all, {b, o, t})),
                    std::bit_cast<uint32_t>(at(part, {b, o, t - first})))
              << c.steps << " steps, output " << b << ", " << o << ", " << t;
        }
      }
    }
  }
}

// Short signals and large weights take the matrix-vector form, one product
// over the steps of every item of the batch; an item must come out with the
// bits it has alone, also where a block of steps ends inside it.
TEST(ConvLinear, ABatchOfSignalsHasTheBitsOfEachAlone) {
  // The items have 2, 4 and 400 output steps each, so the whole batches have 12, 16 and 800. The
  // second case has a stride of 2.
  const Case cases[] = {
      {6, 64, 96, 8, 7, 1, 1}, {4, 16, 24, 9, 3, 2, 1}, {2, 512, 1024, 406, 7, 1, 1}};
  uint32_t seed = 120;
  for (const Case& c : cases) {
    const Tensor x = random_tensor({c.batch, c.in_channels, c.steps}, seed++);
    const Tensor weight = must(
        to_dtype(random_tensor({c.out_channels, c.in_channels, c.kernel}, seed++), DType::BF16));
    const Tensor bias = random_tensor({c.out_channels}, seed++);
    const Tensor all = must(conv1d_linear(x, weight, &bias, c.stride, c.dilation));
    for (size_t b = 0; b < c.batch; ++b) {
      const Tensor alone =
          must(conv1d_linear(must(narrow(x, 0, b, 1)), weight, &bias, c.stride, c.dilation));
      // Both sides are flattened in index order; narrowing to one item keeps the batch dimension,
      // so the two have the same number of values.
      const std::vector<float> expected = must(to_flat_vec<float>(alone));
      const std::vector<float> got = must(to_flat_vec<float>(must(narrow(all, 0, b, 1))));
      ASSERT_EQ(got.size(), expected.size());
      for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(std::bit_cast<uint32_t>(got[i]), std::bit_cast<uint32_t>(expected[i]))
            << c.steps << " steps, item " << b << ", value " << i;
      }
    }
  }
}

// Every kernel set sums the chain form in its one order (from zero, product
// by product, then the biases), for any block of rows and lanes, the edges
// of its register tiles included.
TEST(ConvLinear, EveryKernelSetSumsTheChainFormInItsOrder) {
  // Output element (j, l) is the sum of k products: row j of the scalars times element l of each
  // of the k lane operands.
  struct Shape3 {
    size_t rows, lanes, k;
  };
  // The block run below leaves out one row and two lanes where it can. So 25 rows and 114 lanes
  // leave 24 and 112, multiples of 8 and 16, while 24 rows and 33 lanes leave 23 and 31, which
  // fill no such tile evenly.
  const Shape3 shapes[] = {{1, 1, 1},    {5, 16, 3},  {25, 17, 7},    {24, 33, 64},
                           {49, 70, 12}, {7, 200, 1}, {13, 129, 448}, {8, 114, 112}};
  uint32_t seed = 300;
  for (const Shape3& s : shapes) {
    const Tensor scalars = random_tensor({s.rows, s.k}, seed++);
    // Lane operand i starts 3 i + 1 elements in: the operands overlap, as a
    // convolution's taps do.
    const size_t length = 3 * s.k + 1 + s.lanes;
    // The last operand starts at 3 * k - 2 and spans lanes elements, so it stays inside. For k = 7
    // and 17 lanes it covers 19 to 35 of 39 elements.
    const Tensor lanes = random_tensor({length}, seed++);
    const Tensor lane_bias = random_tensor({s.lanes}, seed++);
    const Tensor row_bias = random_tensor({s.rows}, seed++);
    std::vector<size_t> offsets(s.k);
    for (size_t i = 0; i < s.k; ++i) offsets[i] = 3 * i + 1;
    const float* ps = scalars.data<float>();
    const float* pl = lanes.data<float>();
    for (bool biased : {false, true}) {
      // A null pointer stands for no bias, for the kernels as for the loop below.
      const float* lb = biased ? lane_bias.data<float>() : nullptr;
      const float* rb = biased ? row_bias.data<float>() : nullptr;
      std::vector<float> want(s.rows * s.lanes);
      for (size_t j = 0; j < s.rows; ++j) {
        for (size_t l = 0; l < s.lanes; ++l) {
          float sum = 0.0f;
          // A fused multiply-add rounds once per product. A kernel that rounded the product and
          // the sum separately, or added the products in another order, could differ in the last
          // bit.
          for (size_t i = 0; i < s.k; ++i) sum = std::fma(ps[j * s.k + i], pl[offsets[i] + l], sum);
          // The lane bias comes before the row bias and both after the products. Float addition is
          // not associative, so this order is part of the expected bits.
          if (lb) sum += lb[l];
          if (rb) sum += rb[j];
          want[j * s.lanes + l] = sum;
        }
      }
      // Starting past row 0 and lane 0 checks that a kernel honours its begin indices. Shapes with
      // one row and one lane start at 0, or the block would be empty.
      const size_t j_begin = s.rows > 2 ? 1 : 0, lane_begin = s.lanes > 2 ? 2 : 0;
      for (const kernels::KernelSet* set : kernels::runnable_kernel_sets()) {
        SCOPED_TRACE(::testing::Message() << s.rows << " rows, " << s.lanes << " lanes, k " << s.k
                                          << " " << set->name << (biased ? " bias" : ""));
        // The fill of -1 marks what lies outside the block, so the comparison below also catches a
        // write to the skipped row or lanes.
        std::vector<float> y(s.rows * s.lanes, -1.0f);
        // The pointers are those of the whole operands and the block is given by indices alone, so
        // row j and lane l keep their place in y, whose rows are s.lanes apart.
        set->chain_block({ps, pl, offsets.data(), s.k, y.data(), s.lanes, lb, rb}, j_begin, s.rows,
                         lane_begin, s.lanes);
        for (size_t j = 0; j < s.rows; ++j) {
          for (size_t l = 0; l < s.lanes; ++l) {
            const bool inside = j >= j_begin && l >= lane_begin;
            ASSERT_EQ(std::bit_cast<uint32_t>(y[j * s.lanes + l]),
                      std::bit_cast<uint32_t>(inside ? want[j * s.lanes + l] : -1.0f))
                << "row " << j << " lane " << l;
          }
        }
      }
    }
  }
}

// Convolutions in the chain form and in the matrix-vector form, both
// directions, have the same bits on any number of threads.
TEST(ConvLinear, ThreadCountsChangeNoBitOfAConvolution) {
  // The forward convolution runs with stride 1, so c.stride applies only to the transposed one.
  // The forward outputs have 1924, 473, 16 and 3 steps; the last is under the 16 that the chain
  // form needs.
  const Case cases[] = {{2, 64, 32, 1926, 3, 1, 1},
                        {1, 128, 64, 480, 8, 4, 1},
                        {1, 512, 256, 18, 3, 1, 1},
                        {1, 256, 37, 5, 3, 1, 1}};
  // The thread count outlives this test, so the one found here is put back after all cases have
  // passed.
  const size_t before = thread_count();
  uint32_t seed = 400;
  for (const Case& c : cases) {
    const Tensor x = random_tensor({c.batch, c.in_channels, c.steps}, seed++);
    const Tensor bias = random_tensor({c.out_channels}, seed++);
    const Tensor weight = must(
        to_dtype(random_tensor({c.out_channels, c.in_channels, c.kernel}, seed++), DType::BF16));
    // The transposed weight has its input channels first, unlike the forward one. Its rows are
    // laid out once and reused at every thread count, so only the convolution itself varies.
    const Tensor rows = must(transposed_conv_rows(must(
        to_dtype(random_tensor({c.in_channels, c.out_channels, c.kernel}, seed++), DType::BF16))));
    std::vector<Tensor> outputs;
    for (size_t threads : {1, 2, 3, 8}) {
      SCOPED_TRACE(::testing::Message() << c.steps << " steps, " << threads << " threads");
      set_thread_count(threads);
      const Tensor forward = must(conv1d_linear(x, weight, &bias, 1, c.dilation));
      const Tensor backward = must(conv_transpose1d_linear(x, rows, c.kernel, &bias, c.stride));
      // The first pass, on one thread, becomes the reference for the passes on 2, 3 and 8 threads.
      if (outputs.empty()) {
        outputs = {forward, backward};
        continue;
      }
      for (size_t i = 0; i < 2; ++i) {
        const Tensor& got = i == 0 ? forward : backward;
        for (const Shape& index : all_indices(got.shape())) {
          ASSERT_EQ(std::bit_cast<uint32_t>(at(got, index)),
                    std::bit_cast<uint32_t>(at(outputs[i], index)))
              << (i == 0 ? "convolution " : "transposed ") << format_shape(index);
        }
      }
    }
  }
  set_thread_count(before);
}

// Runs the one-group and the depthwise forms over kCases and compares each with the general
// transposed convolution. That one is given dilation 1 whatever the case says, since the linear
// forms take no dilation.
TEST(ConvLinear, TransposedConvolutionsMatchTheGeneralOne) {
  uint32_t seed = 50;
  for (const Case& c : kCases) {
    const Tensor x = scrambled(random_tensor({c.batch, c.in_channels, c.steps}, seed++));
    const Tensor weight = random_tensor({c.in_channels, c.out_channels, c.kernel}, seed++);
    const Tensor depthwise = random_tensor({c.in_channels, 1, c.kernel}, seed++);
    const Tensor bias = random_tensor({c.out_channels}, seed++);
    // Depthwise output has one channel per input channel, so its bias is sized by in_channels and
    // cannot share the one above.
    const Tensor depth_bias = random_tensor({c.in_channels}, seed++);
    for (DType dtype : {DType::F32, DType::F16, DType::BF16}) {
      SCOPED_TRACE(testing::Message()
                   << "steps " << c.steps << " kernel " << c.kernel << " " << dtype_name(dtype));
      auto [stored, wide] = stored_and_wide(weight, dtype);
      const Tensor rows = must(transposed_conv_rows(stored));
      // Laying out the rows must not widen a 16-bit weight.
      EXPECT_EQ(rows.dtype(), dtype);
      expect_near_all(must(conv_transpose1d_linear(x, rows, c.kernel, &bias, c.stride)),
                      must(conv_transpose1d(x, wide, &bias, c.stride, 1, 1)), 1e-5f);
      auto [stored_depth, wide_depth] = stored_and_wide(depthwise, dtype);
      // The general convolution expresses the depthwise case as in_channels groups, each with one
      // input and one output channel.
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
  // The weight expects 4 input channels and x has 3.
  EXPECT_FALSE(conv1d_linear(x, random_tensor({2, 4, 1}, 9), nullptr, 1, 1).ok());
  // The shape fits here, so only the integer element type can be refused.
  EXPECT_FALSE(conv1d_linear(x, must(zeros({2, 3, 1}, DType::I64)), nullptr, 1, 1).ok());
  const Tensor bias = random_tensor({3}, 10);
  // The weight fits; the bias has 3 values for 2 output channels.
  EXPECT_FALSE(conv1d_linear(x, random_tensor({2, 3, 1}, 9), &bias, 1, 1).ok());
  // Eight rows do match 2 output channels with kernel 4, but the 2 columns do not match the 3
  // channels of x.
  EXPECT_FALSE(conv_transpose1d_linear(x, random_tensor({8, 2}, 11), 4, nullptr, 2).ok());
  // A depthwise weight must have 1 as its middle dimension.
  EXPECT_FALSE(conv_transpose1d_depthwise(x, random_tensor({3, 2, 2}, 12), nullptr, 2).ok());
  // With no input steps the length (T - 1) * stride + K has no meaning, and T - 1 would wrap in
  // unsigned arithmetic.
  EXPECT_FALSE(conv_transpose1d_depthwise(random_tensor({1, 3, 0}, 13),
                                          random_tensor({3, 1, 2}, 12), nullptr, 2)
                   .ok());
}

}  // namespace
}  // namespace tovu::tensor
