/*
 * Compares the rotation with a plain double-precision reference and checks which shapes are
 * refused. expect_rotated recomputes each pair from the input, using the frequencies the code
 * under test produced, so it covers the turning and the positions but not the frequency values
 * themselves.
 */
#include "tts/model/rotary.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tts/model/test_weights.h"

namespace tovu::tts::model {
namespace {

using tensor::Tensor;
using tensor::test::at;
using tensor::test::must;
using tensor::test::random_tensor;

// Pair i of step t turned by the angle (offset + t) · f_i, worked in double.
void expect_rotated(const Tensor& in, const Tensor& out, const std::vector<float>& f,
                    uint64_t offset) {
  // A shape mismatch ends the helper here, before the loops index out with the bounds of in.
  ASSERT_EQ(out.shape(), in.shape());
  for (size_t b = 0; b < in.dim(0); ++b) {
    for (size_t t = 0; t < in.dim(1); ++t) {
      for (size_t h = 0; h < in.dim(2); ++h) {
        for (size_t i = 0; i < f.size(); ++i) {
          // The offset and step are added as integers and the angle is formed in double, so the
          // tolerance below absorbs the f32 rounding of the tested code.
          const double angle = static_cast<double>(offset + t) * f[i];
          const double a = at(in, {b, t, h, 2 * i}), v = at(in, {b, t, h, 2 * i + 1});
          EXPECT_NEAR(at(out, {b, t, h, 2 * i}), a * std::cos(angle) - v * std::sin(angle), 2e-5);
          EXPECT_NEAR(at(out, {b, t, h, 2 * i + 1}), a * std::sin(angle) + v * std::cos(angle),
                      2e-5);
        }
      }
    }
  }
}

TEST(Rotary, TurnsInterleavedPairsByPositionAndFrequency) {
  const Tensor freqs = must(rotary_frequencies(8, 10000.0f));
  const std::vector<float> f = must(tensor::to_vec1<float>(freqs));
  // Covers one step with and without an offset, and several steps: 3 from 37 must use positions
  // 37, 38 and 39.
  const struct {
    size_t steps;
    uint64_t offset;
  } cases[] = {{1, 0}, {1, 37}, {3, 37}, {5, 1000}};
  uint32_t seed = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.steps << " steps from " << c.offset);
    // k with fewer heads than q, both handed in as non-contiguous views.
    const Tensor q = tensor::test::scrambled(random_tensor({2, c.steps, 4, 8}, ++seed));
    const Tensor k = tensor::test::scrambled(random_tensor({2, c.steps, 2, 8}, ++seed));
    const auto [rq, rk] = must(apply_rotary(freqs, q, k, c.offset));
    expect_rotated(q, rq, f, c.offset);
    expect_rotated(k, rk, f, c.offset);
  }
  // At position 0 nothing turns.
  const Tensor q = random_tensor({1, 1, 2, 8}, 9);
  const auto [same_q, same_k] = must(apply_rotary(freqs, q, q, 0));
  // Exact equality holds because cos 0 is 1 and sin 0 is 0, so each pair becomes a · 1 − b · 0 and
  // a · 0 + b · 1.
  EXPECT_EQ(must(tensor::to_flat_vec<float>(same_q)), must(tensor::to_flat_vec<float>(q)));
}

TEST(Rotary, RefusesShapesThatDoNotFit) {
  const Tensor freqs = must(rotary_frequencies(8, 10000.0f));
  const Tensor q = random_tensor({1, 2, 2, 8}, 1);
  // In turn: a query of rank 3, keys with 3 steps against 2, and three frequencies where width 8
  // needs four.
  EXPECT_FALSE(apply_rotary(freqs, random_tensor({1, 2, 8}, 2), q, 0).ok());
  EXPECT_FALSE(apply_rotary(freqs, q, random_tensor({1, 3, 2, 8}, 3), 0).ok());
  EXPECT_FALSE(apply_rotary(must(rotary_frequencies(6, 1e4f)), q, q, 0).ok());
  const Tensor odd = random_tensor({1, 2, 2, 7}, 4);
  // The frequencies for 7 number three, the same as half of 7 rounded down, so only the parity
  // check can refuse this; the message confirms it did.
  auto r = apply_rotary(must(rotary_frequencies(7, 1e4f)), odd, odd, 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "rotary: head width 7 is odd");
}

}  // namespace
}  // namespace tovu::tts::model
