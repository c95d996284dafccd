/*
 * Compares the elementwise operations with scalar references, one output element at a time. Inputs
 * come from random_tensor with fixed seeds, and values are read by index through at(), so the same
 * checks serve plain and scrambled layouts. One test runs a long tensor at several pool sizes and
 * demands identical bits; the others cover broadcasting, the unary functions and the text of error
 * messages.
 */
#include "tensor/elementwise.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include "tensor/kernels.h"
#include "tensor/test_reference.h"
#include "tensor/thread_pool.h"

namespace tovu::tensor {
namespace {

using namespace test;

// The index of `operand` that broadcasting maps output index `i` to.
Shape broadcast_index(const Shape& i, const Shape& operand) {
  // Axes line up from the last one, and lead skips the output's extra front axes. A size-1 operand
  // axis is repeated, so its index stays 0. Output index {1, 2, 3} with operand {3, 1} has lead 1
  // and gives {2, 0}. The operand must not have more axes than the output, or the unsigned
  // subtraction would wrap.
  Shape j(operand.size());
  const size_t lead = i.size() - operand.size();
  for (size_t a = 0; a < operand.size(); ++a) j[a] = operand[a] == 1 ? 0 : i[a + lead];
  return j;
}

// A long dense tensor's ELU and GELU run in pieces over the pool: every value
// keeps the bits of one run over the whole tensor on any number of threads,
// the pieces' edges too.
TEST(Elementwise, EluAndGeluOfALongTensorKeepTheirBitsOnAnyThreadCount) {
  const Tensor x = random_tensor({3, 64, 1931}, 17);
  const float* px = x.data<float>();
  // The GELU reference is a single kernel call over all 370752 values, while ELU is checked
  // against the scalar elu_value.
  std::vector<float> gelu_whole(x.numel());
  kernels::best_kernels().gelu(px, x.numel(), gelu_whole.data());
  // The thread count is set outside this test's own objects, so the old one is kept to be put back
  // after the loop.
  const size_t before = thread_count();
  for (size_t threads : {1, 2, 3, 8}) {
    set_thread_count(threads);
    const Tensor y = must(elu(x, 1.0));
    const Tensor g = must(gelu_tanh(x));
    const float* py = y.data<float>();
    const float* pg = g.data<float>();
    for (size_t i = 0; i < x.numel(); ++i) {
      // Comparing bits tells -0 from +0, which float equality would not.
      ASSERT_EQ(std::bit_cast<uint32_t>(py[i]),
                std::bit_cast<uint32_t>(kernels::elu_value(px[i], 1.0f)))
          << threads << " threads, ELU value " << i;
      ASSERT_EQ(std::bit_cast<uint32_t>(pg[i]), std::bit_cast<uint32_t>(gelu_whole[i]))
          << threads << " threads, GELU value " << i;
    }
  }
  set_thread_count(before);
}

TEST(Elementwise, BinaryOperationsBroadcastLikeNumpy) {
  struct Shapes {
    Shape a, b, out;
  };
  // With {2, 1, 4} and {3, 1} both operands are stretched, and {} is a tensor without axes. The
  // {0, 3} result has no elements, so there only the shape and contiguity are checked.
  const Shapes shapes[] = {
      {{2, 3, 4}, {2, 3, 4}, {2, 3, 4}},
      {{2, 3, 4}, {4}, {2, 3, 4}},
      {{2, 1, 4}, {3, 1}, {2, 3, 4}},
      {{}, {2, 3}, {2, 3}},
      {{5}, {1}, {5}},
      {{1, 3, 1}, {2, 1, 5}, {2, 3, 5}},
      {{0, 3}, {3}, {0, 3}},
  };
  struct Op {
    const char* name;
    std::function<TensorResult<Tensor>(const Tensor&, const Tensor&)> run;
    std::function<float(float, float)> reference;
  };
  const Op ops[] = {
      {"add", add, [](float x, float y) { return x + y; }},
      {"sub", sub, [](float x, float y) { return x - y; }},
      {"mul", mul, [](float x, float y) { return x * y; }},
  };
  uint32_t seed = 10;
  for (const Shapes& s : shapes) {
    const Tensor a = random_tensor(s.a, ++seed);
    const Tensor b = random_tensor(s.b, ++seed);
    for (const Op& op : ops) {
      // Layout 0 passes both operands as made, 1 scrambles the first and 2 the second.
      for (int layout = 0; layout < 3; ++layout) {
        const Tensor x = layout == 1 ? scrambled(a) : a;
        const Tensor y = layout == 2 ? scrambled(b) : b;
        SCOPED_TRACE(::testing::Message() << op.name << " " << format_shape(s.a) << " "
                                          << format_shape(s.b) << " layout " << layout);
        const Tensor z = must(op.run(x, y));
        ASSERT_EQ(z.shape(), s.out);
        ASSERT_TRUE(z.is_contiguous());
        for (const Shape& i : all_indices(z.shape())) {
          ASSERT_EQ(at(z, i),
                    op.reference(at(x, broadcast_index(i, s.a)), at(y, broadcast_index(i, s.b))));
        }
      }
    }
  }
  // The last axes line up first: 3 and 2 differ and neither is 1.
  EXPECT_EQ(add(random_tensor({2, 3}, 1), random_tensor({2}, 2)).error().message(),
            "add: shapes [2, 3] and [2] do not broadcast");
  EXPECT_EQ(mul(random_tensor({2}, 1), must(arange(0, 2, DType::I64))).error().message(),
            "mul: expected dtype f32, got i64");
}

TEST(Elementwise, UnaryFunctionsMatchTheirDefinitions) {
  struct Op {
    const char* name;
    std::function<TensorResult<Tensor>(const Tensor&)> run;
    std::function<float(float)> reference;
  };
  const Op ops[] = {
      {"sin", [](const Tensor& t) { return sin(t); }, [](float v) { return std::sin(v); }},
      {"cos", [](const Tensor& t) { return cos(t); }, [](float v) { return std::cos(v); }},
      {"exp", [](const Tensor& t) { return exp(t); }, [](float v) { return std::exp(v); }},
      {"tanh", [](const Tensor& t) { return tanh(t); }, [](float v) { return std::tanh(v); }},
      {"sqrt", [](const Tensor& t) { return sqrt(t); }, [](float v) { return std::sqrt(v); }},
      {"recip", [](const Tensor& t) { return recip(t); }, [](float v) { return 1.0f / v; }},
      {"silu", [](const Tensor& t) { return silu(t); },
       [](float v) { return v / (1.0f + std::exp(-v)); }},
      {"elu", [](const Tensor& t) { return elu(t, 0.5); },
       [](float v) { return v > 0 ? v : 0.5f * (std::exp(v) - 1.0f); }},
      {"affine", [](const Tensor& t) { return affine(t, 3.0, -0.25); },
       [](float v) { return v * 3.0f - 0.25f; }},
  };
  const Tensor t = random_tensor({3, 5}, 20);
  for (const Op& op : ops) {
    for (const Tensor& x : {t, scrambled(t)}) {
      SCOPED_TRACE(op.name);
      const Tensor y = must(op.run(x));
      ASSERT_EQ(y.shape(), t.shape());
      for (const Shape& i : all_indices(y.shape())) {
        const float expected = op.reference(at(x, i));
        // NaN never equals itself, so a NaN reference, as sqrt gives for a negative input, needs
        // its own check.
        if (std::isnan(expected)) {
          ASSERT_TRUE(std::isnan(at(y, i)));
        } else {
          ASSERT_EQ(at(y, i), expected);
        }
      }
    }
  }
  // The GELU's tanh comes from the kernels' own exponential: near the formula.
  for (const Tensor& x : {t, scrambled(t)}) {
    const Tensor y = must(gelu_tanh(x));
    for (const Shape& i : all_indices(y.shape())) {
      const float v = at(x, i);
      // For negative v the sum 1 + tanh nearly cancels, so a small error in tanh is large beside
      // the result but still scales with v. The tolerance therefore has a term in v as well as one
      // in the result: at v = 1 it is about 2e-7 + 3.4e-7.
      const float formula = 0.5f * v * (1.0f + std::tanh(0.7978846f * (v + 0.044715f * v * v * v)));
      ASSERT_NEAR(at(y, i), formula, 2e-7f * std::abs(v) + 4e-7f * std::abs(formula));
    }
  }
  EXPECT_EQ(must(to_flat_vec<float>(must(exp(must(scalar(0.0f)))))), std::vector<float>{1.0f});
  const std::vector<float> gelu =
      must(to_flat_vec<float>(must(gelu_tanh(must(from_vector<float>({-3.0f, 0.0f, 1.0f}, {3}))))));
  // These literals check the GELU without going through the formula above; at 0 the factor x makes
  // the result exactly 0.
  EXPECT_NEAR(gelu[0], -0.0036374, 1e-6);
  EXPECT_EQ(gelu[1], 0.0f);
  EXPECT_NEAR(gelu[2], 0.8411920, 1e-6);
  EXPECT_EQ(sin(must(arange(0, 2, DType::I64))).error().message(),
            "sin: expected dtype f32, got i64");
}

}  // namespace
}  // namespace tovu::tensor
