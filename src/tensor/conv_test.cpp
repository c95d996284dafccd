/*
 * Checks the general convolutions, forward and transposed, against one direct loop written from
 * their definitions. The loop adds in double precision, so its own rounding is small beside the
 * 1e-5 allowed. Each case runs in both directions, with and without bias, on plain and scrambled
 * operands. A second test pins the exact error message for operands that do not fit.
 */
#include "tensor/conv.h"

#include <gtest/gtest.h>

#include "tensor/test_reference.h"

namespace tovu::tensor {
namespace {

using namespace test;

// Fields are filled by position. Both channel counts must be multiples of groups, and steps must
// cover the kernel's span, because the same case also runs forward.
struct ConvCase {
  size_t batch, in_channels, out_channels, steps, kernel, stride, dilation, groups;
};

// Both convolutions from their definitions, summed in double precision.
Tensor reference_conv(const Tensor& x, const Tensor& w, const Tensor* bias, const ConvCase& c,
                      bool transposed) {
  const size_t group_in = c.in_channels / c.groups, group_out = c.out_channels / c.groups;
  const size_t span = (c.kernel - 1) * c.dilation + 1;
  // For 10 steps, kernel 4 and stride 2, the forward output has (10 - 4) / 2 + 1 = 4 steps and the
  // transposed one 9 * 2 + 4 = 22.
  const size_t out_steps =
      transposed ? (c.steps - 1) * c.stride + span : (c.steps - span) / c.stride + 1;
  std::vector<double> out(c.batch * c.out_channels * out_steps, 0.0);
  for (size_t b = 0; b < c.batch; ++b) {
    for (size_t o = 0; o < c.out_channels; ++o) {
      // An output channel reads only the inputs of its own group. With 4 inputs, 6 outputs and 2
      // groups, output 4 is in group 1 and reads channels 2 and 3.
      const size_t g = o / group_out;
      for (size_t i = 0; i < group_in; ++i) {
        const size_t channel = g * group_in + i;
        for (size_t j = 0; j < c.kernel; ++j) {
          // The forward weight is indexed by output channel, then input within the group; the
          // transposed one by input channel, then output within the group.
          const float tap = transposed ? at(w, {channel, o % group_out, j}) : at(w, {o, i, j});
          for (size_t t = 0; t < (transposed ? c.steps : out_steps); ++t) {
            // The two directions swap the roles of the same index pair. With stride 2 and dilation
            // 1, t = 3 and j = 1 pair steps 3 and 7: forward reads input 7 into output 3,
            // transposed spreads input 3 into output 7.
            const size_t in_t = transposed ? t : t * c.stride + j * c.dilation;
            const size_t out_t = transposed ? t * c.stride + j * c.dilation : t;
            out[(b * c.out_channels + o) * out_steps + out_t] +=
                static_cast<double>(at(x, {b, channel, in_t})) * tap;
          }
        }
      }
    }
  }
  std::vector<float> values(out.size());
  for (size_t i = 0; i < out.size(); ++i) {
    // Dividing the flat index by out_steps gives b * out_channels + o, and the remainder leaves
    // the channel o.
    const size_t o = i / out_steps % c.out_channels;
    values[i] = static_cast<float>(out[i] + (bias ? at(*bias, {o}) : 0.0f));
  }
  return must(from_vector(values, {c.batch, c.out_channels, out_steps}));
}

TEST(Conv, BothDirectionsMatchTheirDefinitions) {
  // The last two cases are empty: a batch of 0 must give an output with no elements, and 0 input
  // channels must give the bias alone, or zeros without one.
  const ConvCase cases[] = {
      {1, 3, 4, 9, 3, 1, 1, 1}, {2, 4, 6, 10, 4, 2, 1, 2}, {1, 2, 2, 12, 3, 1, 3, 1},
      {1, 5, 5, 7, 1, 1, 1, 1}, {2, 6, 6, 8, 4, 2, 1, 6},  {1, 3, 2, 5, 5, 3, 1, 1},
      {1, 4, 4, 6, 2, 2, 2, 4}, {0, 2, 2, 6, 2, 1, 1, 1},  {1, 0, 3, 4, 2, 1, 1, 1},
  };
  uint32_t seed = 100;
  for (const ConvCase& c : cases) {
    for (bool transposed : {false, true}) {
      const Shape weight_shape = transposed
                                     ? Shape{c.in_channels, c.out_channels / c.groups, c.kernel}
                                     : Shape{c.out_channels, c.in_channels / c.groups, c.kernel};
      const Tensor x = random_tensor({c.batch, c.in_channels, c.steps}, ++seed);
      const Tensor w = random_tensor(weight_shape, ++seed);
      const Tensor bias = random_tensor({c.out_channels}, ++seed);
      for (bool with_bias : {false, true}) {
        SCOPED_TRACE(::testing::Message()
                     << (transposed ? "transposed " : "") << format_shape(x.shape()) << " w "
                     << format_shape(w.shape()) << " stride " << c.stride << " dilation "
                     << c.dilation << " groups " << c.groups << (with_bias ? " bias" : ""));
        const Tensor* b = with_bias ? &bias : nullptr;
        const Tensor expected = reference_conv(x, w, b, c, transposed);
        // The expected values come from the plain operands, so memory layout must not affect the
        // result.
        for (const Tensor& input : {x, scrambled(x)}) {
          const Tensor y = must(
              transposed ? conv_transpose1d(input, scrambled(w), b, c.stride, c.dilation, c.groups)
                         : conv1d(input, scrambled(w), b, c.stride, c.dilation, c.groups));
          ASSERT_EQ(y.shape(), expected.shape());
          for (const Shape& i : all_indices(y.shape())) {
            ASSERT_NEAR(at(y, i), at(expected, i), 1e-5) << format_shape(i);
          }
        }
      }
    }
  }
}

TEST(Conv, RefusesWhatDoesNotFit) {
  const Tensor x = random_tensor({1, 4, 6}, 1);
  const Tensor w = random_tensor({2, 4, 3}, 2);
  const Tensor wt = random_tensor({4, 2, 3}, 3);
  const Tensor bias = random_tensor({3}, 4);
  // Each result is computed while the array is being built; the loop afterwards only inspects
  // them.
  struct Case {
    TensorResult<Tensor> result;
    const char* message;
  };
  // x fits w forward and wt transposed, so each case fails through what it changes. Dilation 3,
  // for example, stretches kernel 3 to a span of 7 over 6 steps. The text is compared whole, so
  // rewording a message means changing it here too.
  Case cases[] = {
      {conv1d(x, w, nullptr, 0, 1, 1),
       "conv1d: stride 0, dilation 1 and groups 1 must be at least 1"},
      {conv1d(random_tensor({4, 6}, 5), w, nullptr, 1, 1, 1),
       "conv1d: input [4, 6] does not fit weight [2, 4, 3]"},
      {conv1d(x, random_tensor({2, 3, 3}, 6), nullptr, 1, 1, 1),
       "conv1d: input [1, 4, 6] does not fit weight [2, 3, 3] with 1 groups"},
      {conv1d(x, random_tensor({3, 2, 3}, 6), nullptr, 1, 1, 2),
       "conv1d: input [1, 4, 6] does not fit weight [3, 2, 3] with 2 groups"},
      {conv1d(x, w, &bias, 1, 1, 1), "conv1d: bias [3] does not fit 2 output channels"},
      {conv1d(x, w, nullptr, 1, 3, 1),
       "conv1d: input length 6 is shorter than kernel 3 with dilation 3"},
      {conv1d(x, must(zeros({2, 4, 3}, DType::F16)), nullptr, 1, 1, 1),
       "conv1d: expected dtype f32, got f16"},
      {conv_transpose1d(x, random_tensor({3, 2, 3}, 7), nullptr, 2, 1, 1),
       "in_channel mismatch between input (4) and kernel (3)"},
      {conv_transpose1d(x, wt, nullptr, 2, 1, 3),
       "in_channel 4 is not divisible by the number of groups"},
      {conv_transpose1d(x, wt, &bias, 2, 1, 1),
       "conv_transpose1d: bias [3] does not fit 2 output channels"},
      {conv_transpose1d(must(zeros({1, 4, 0})), wt, nullptr, 2, 1, 1),
       "conv_transpose1d: input [1, 4, 0] has no time steps"},
      {conv_transpose1d(x, must(zeros({4, 2, 0})), nullptr, 2, 1, 1),
       "conv_transpose1d: input [1, 4, 6] does not fit weight [4, 2, 0]"},
  };
  for (const Case& c : cases) {
    // The failure is asserted first because the next line reads the error, which a successful
    // result does not have.
    ASSERT_FALSE(c.result.ok()) << c.message;
    EXPECT_EQ(c.result.error().message(), c.message);
  }
}

}  // namespace
}  // namespace tovu::tensor
