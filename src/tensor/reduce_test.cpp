/*
 * Checks the reductions against plain double-precision loops that read one element at a time. The
 * first three tests run their input twice, as built and scrambled into a non-contiguous layout,
 * and end by checking an error text. The last test compares layer_norm with itself: one row at a
 * time against all rows in one call.
 */
#include "tensor/reduce.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "tensor/test_reference.h"
#include "tensor/thread_pool.h"
#include "tensor/views.h"

namespace tovu::tensor {
namespace {

using namespace test;

TEST(Reduce, SumAndMeanAlongEachAxis) {
  const Tensor t = random_tensor({2, 3, 4}, 30);
  for (const Tensor& x : {t, scrambled(t)}) {
    for (size_t axis = 0; axis < 3; ++axis) {
      for (bool keep : {false, true}) {
        for (bool average : {false, true}) {
          SCOPED_TRACE(::testing::Message()
                       << "axis " << axis << " keep " << keep << " mean " << average);
          const Tensor r = must(average ? mean(x, axis, keep) : sum(x, axis, keep));
          Shape expected = x.shape();
          if (keep) {
            expected[axis] = 1;
          } else {
            expected.erase(expected.begin() + axis);
          }
          ASSERT_EQ(r.shape(), expected);
          for (const Shape& i : all_indices(r.shape())) {
            Shape j = i;
            // A dropped axis is missing from the result's index, so a slot is put back: for axis
            // 1, i = {1, 3} becomes j = {1, 0, 3}. With keep the slot is already there, as an
            // index into length 1.
            if (!keep) j.insert(j.begin() + axis, 0);
            double total = 0;
            for (j[axis] = 0; j[axis] < x.dim(axis); ++j[axis]) total += at(x, j);
            if (average) total /= static_cast<double>(x.dim(axis));
            ASSERT_FLOAT_EQ(at(r, i), static_cast<float>(total));
          }
        }
      }
    }
  }
  EXPECT_EQ(sum(t, 3, false).error().message(), "sum: axis 3 out of range for shape [2, 3, 4]");
}

TEST(Reduce, SoftmaxOverTheLastAxis) {
  const float inf = std::numeric_limits<float>::infinity();
  Tensor t = must(
      from_vector(std::vector<float>{0.5f, -inf, 2.0f, -1.0f, 100.0f, 100.0f, -inf, 3.0f}, {2, 4}));
  for (const Tensor& x : {t, scrambled(t)}) {
    const Tensor p = must(softmax_last_axis(x));
    for (size_t r = 0; r < 2; ++r) {
      double m = -inf, total = 0;
      for (size_t c = 0; c < 4; ++c) m = std::max<double>(m, at(x, {r, c}));
      // Taking the maximum off first makes the largest term e^0 = 1. The second row, 100, 100,
      // -inf, 3, gives terms 1, 1, 0 and about 0, so its weights are close to 0.5, 0.5, 0 and 0.
      for (size_t c = 0; c < 4; ++c) total += std::exp(at(x, {r, c}) - m);
      for (size_t c = 0; c < 4; ++c) {
        ASSERT_NEAR(at(p, {r, c}), std::exp(at(x, {r, c}) - m) / total, 1e-6);
      }
    }
    // The tolerance above would accept a tiny weight; a -inf entry must give exactly zero.
    EXPECT_EQ(at(p, {0, 1}), 0.0f);
  }
  EXPECT_EQ(softmax_last_axis(must(scalar(1.0f))).error().message(),
            "softmax: a tensor without axes has no last axis");
}

TEST(Reduce, LayerNormOverTheLastAxis) {
  const Tensor t = random_tensor({2, 3, 5}, 31);
  const Tensor w = random_tensor({5}, 32);
  const Tensor b = random_tensor({5}, 33);
  for (const Tensor& x : {t, scrambled(t)}) {
    const Tensor y = must(layer_norm(x, w, scrambled(b), 1e-5));
    for (const Shape& i : all_indices(y.shape())) {
      Shape j = i;
      double m = 0, v = 0;
      for (j[2] = 0; j[2] < 5; ++j[2]) m += at(x, j);
      m /= 5;
      for (j[2] = 0; j[2] < 5; ++j[2]) v += (at(x, j) - m) * (at(x, j) - m);
      // Divides by the full length 5, not by 4: the variance is that of the whole row.
      v /= 5;
      // The element is read through i, since j[2] has run to 5 by now.
      const double expected = (at(x, i) - m) / std::sqrt(v + 1e-5) * at(w, {i[2]}) + at(b, {i[2]});
      ASSERT_NEAR(at(y, i), expected, 1e-5);
    }
  }
  EXPECT_EQ(layer_norm(t, random_tensor({4}, 1), b, 1e-5).error().message(),
            "layer_norm: weight [4] and bias [5] do not match the last axis of [2, 3, 5]");
}

// Many rows are normalised in groups and over the pool: each row keeps the
// bits it has when normalised alone, on any number of threads.
TEST(Reduce, LayerNormOfManyRowsGivesEachRowItsOwnBitsOnAnyThreadCount) {
  // 37 is prime, so 2, 3 or 8 threads cannot get equal shares of the rows.
  const Tensor x = random_tensor({37, 1000}, 34);
  const Tensor w = random_tensor({1000}, 35);
  const Tensor b = random_tensor({1000}, 36);
  std::vector<Tensor> alone;
  for (size_t r = 0; r < 37; ++r) {
    alone.push_back(must(layer_norm(must(narrow(x, 0, r, 1)), w, b, 1e-5)));
  }
  const size_t before = thread_count();
  for (size_t threads : {1, 2, 3, 8}) {
    set_thread_count(threads);
    const Tensor y = must(layer_norm(x, w, b, 1e-5));
    for (size_t r = 0; r < 37; ++r) {
      for (size_t i = 0; i < 1000; ++i) {
        // Compares bit patterns because == on floats would treat 0.0 and -0.0 as equal.
        ASSERT_EQ(std::bit_cast<uint32_t>(y.data<float>()[r * 1000 + i]),
                  std::bit_cast<uint32_t>(alone[r].data<float>()[i]))
            << threads << " threads, row " << r << " value " << i;
      }
    }
  }
  set_thread_count(before);
}

}  // namespace
}  // namespace tovu::tensor
