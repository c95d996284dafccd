/*
 * Checks the normal draws by their statistics, since seeds from the operating system rule out
 * fixed expected values. The refusal of a non-finite spread and the separation of threads are
 * checked directly.
 */
#include "tensor/random.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "tensor/test_reference.h"

namespace tovu::tensor {
namespace {

using namespace test;

TEST(Random, RandnHasTheAskedMeanAndSpread) {
  const size_t n = 200000;
  const Tensor t = must(randn({n / 100, 100}, 0.5f, std::sqrt(0.7f)));
  ASSERT_EQ(t.shape(), (Shape{n / 100, 100}));
  const std::vector<float> v = must(to_flat_vec<float>(t));
  double sum = 0, squares = 0;
  for (float x : v) sum += x;
  const double mean = sum / n;
  for (float x : v) squares += (x - mean) * (x - mean);
  // The standard error of the mean is 0.8367 / sqrt(200000), about 0.0019, so 0.01 leaves roughly
  // five of them.
  EXPECT_NEAR(mean, 0.5, 0.01);
  EXPECT_NEAR(std::sqrt(squares / n), 0.8367, 0.01);

  const std::vector<float> zero = must(to_flat_vec<float>(must(randn({3}, 0.0f, 0.0f))));
  EXPECT_EQ(zero, std::vector<float>(3, 0.0f));
  const float bad[] = {std::sqrt(-1.0f), std::numeric_limits<float>::infinity()};
  for (float std : bad) {
    EXPECT_EQ(randn({2}, 0.0f, std).error().message(),
              "variation parameter is non-finite in (log)normal distribution");
  }
}

TEST(Random, ThreadsDrawFromTheirOwnGenerators) {
  // Two fresh threads seeded from the operating system do not repeat each other.
  std::vector<double> a(4), b(4);
  // Each thread is joined before the next starts, so the second begins with a newly constructed
  // thread_local generator.
  std::thread([&] {
    for (double& x : a) x = standard_normal();
  }).join();
  std::thread([&] {
    for (double& x : b) x = standard_normal();
  }).join();
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace tovu::tensor
