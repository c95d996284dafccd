#include "tts/model/sdpa.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "tensor/thread_pool.h"
#include "tensor/views.h"
#include "tts/model/test_weights.h"

namespace tovu::tts::model {
namespace {

using tensor::Shape;
using tensor::Tensor;
using tensor::test::at;
using tensor::test::must;
using tensor::test::random_tensor;

// Whether query row r (of tq) may see key j (of tk): the queries are the last
// tq key positions, and a context keeps only the last c positions.
bool visible(size_t r, size_t j, size_t tq, size_t tk, std::optional<size_t> context) {
  const size_t pos = r + (tk >= tq ? tk - tq : 0);
  return j <= pos && (!context || j + *context > pos);
}

// Plain attention in double precision, key by key.
void expect_attention(const Tensor& out, const Tensor& q, const Tensor& k, const Tensor& v,
                      double scale, std::optional<size_t> context) {
  const size_t tq = q.dim(2), tk = k.dim(2), d = q.dim(3);
  ASSERT_EQ(out.shape(), (Shape{q.dim(0), q.dim(1), tq, d}));
  for (size_t b = 0; b < q.dim(0); ++b) {
    for (size_t h = 0; h < q.dim(1); ++h) {
      for (size_t r = 0; r < tq; ++r) {
        std::vector<double> w(tk, 0.0);
        double top = -1e300, total = 0;
        for (size_t j = 0; j < tk; ++j) {
          if (!visible(r, j, tq, tk, context)) continue;
          for (size_t i = 0; i < d; ++i) w[j] += at(q, {b, h, r, i}) * at(k, {b, h, j, i});
          w[j] *= scale;
          top = std::max(top, w[j]);
        }
        for (size_t j = 0; j < tk; ++j) {
          w[j] = visible(r, j, tq, tk, context) ? std::exp(w[j] - top) : 0.0;
          total += w[j];
        }
        for (size_t i = 0; i < d; ++i) {
          double expected = 0;
          for (size_t j = 0; j < tk; ++j) expected += w[j] / total * at(v, {b, h, j, i});
          ASSERT_NEAR(at(out, {b, h, r, i}), expected, 2e-5) << "row " << r;
        }
      }
    }
  }
}

TEST(AttentionMask, HidesLaterAndTooOldKeys) {
  const float inf = std::numeric_limits<float>::infinity();
  // Three queries over seven keys with a context of 3: row 0 has position 4.
  const Tensor mask = must(build_attention_mask(0, 3, 7, 3, 3));
  ASSERT_EQ(mask.shape(), (Shape{1, 1, 3, 7}));
  const float rows[3][7] = {{-inf, -inf, 0, 0, 0, -inf, -inf},
                            {-inf, -inf, -inf, 0, 0, 0, -inf},
                            {-inf, -inf, -inf, -inf, 0, 0, 0}};
  for (size_t r = 0; r < 3; ++r) {
    for (size_t j = 0; j < 7; ++j) EXPECT_EQ(at(mask, {0, 0, r, j}), rows[r][j]) << r << j;
  }
  // A block of rows starting at r0 continues the same pattern; no context.
  const Tensor block = must(build_attention_mask(2, 2, 5, 5, std::nullopt));
  for (size_t r = 0; r < 2; ++r) {
    for (size_t j = 0; j < 5; ++j) {
      EXPECT_EQ(at(block, {0, 0, r, j}), j <= r + 2 ? 0.0f : -inf);
    }
  }
}

TEST(Attention, OneTensorKernelMatchesPlainAttention) {
  const struct {
    size_t tq, tk;
    std::optional<size_t> context;
  } cases[] = {
      {1, 10, std::nullopt},  // one query sees every key, unmasked
      {1, 10, 4},
      {3, 3, std::nullopt},
      {3, 7, std::nullopt},
      {3, 7, 3},
      {511, 511, std::nullopt},  // the largest single block
      {600, 600, std::nullopt},  // four blocks of 128 rows and one of 88
      {600, 640, 50},
  };
  uint32_t seed = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.tq << " queries, " << c.tk << " keys, context " << c.context.value_or(0));
    const Tensor q = random_tensor({1, 2, c.tq, 8}, ++seed);
    const Tensor k = random_tensor({1, 2, c.tk, 8}, ++seed);
    const Tensor v = random_tensor({1, 2, c.tk, 8}, ++seed);
    const double scale = 1.0 / std::sqrt(8.0);
    expect_attention(must(scaled_dot_product_attention(q, k, v, scale, c.context)), q, k, v, scale,
                     c.context);
  }
}

TEST(Attention, PiecesKernelMatchesTheJoinedSequence) {
  // A circular cache of 8 slots whose window starts at slot 5 and wraps,
  // followed by new steps: pieces are views of the cache.
  const Tensor cache_k = random_tensor({1, 2, 8, 4}, 20);
  const Tensor cache_v = random_tensor({1, 2, 8, 4}, 21);
  const Tensor new_k = random_tensor({1, 2, 3, 4}, 22);
  const Tensor new_v = random_tensor({1, 2, 3, 4}, 23);
  const Tensor q = random_tensor({1, 2, 3, 4}, 24);
  auto pieces = [&](const Tensor& cache, const Tensor& fresh) {
    return std::vector<Tensor>{must(tensor::narrow(cache, 2, 5, 3)),
                               must(tensor::narrow(cache, 2, 0, 4)), fresh};
  };
  const std::vector<Tensor> kp = pieces(cache_k, new_k), vp = pieces(cache_v, new_v);
  const Tensor k = must(tensor::cat(kp, 2)), v = must(tensor::cat(vp, 2));
  for (size_t context : {8, 3, 20}) {
    SCOPED_TRACE(context);
    expect_attention(must(scaled_dot_product_attention_pieces(q, kp, vp, 0.5, context)), q, k, v,
                     0.5, context);
  }
  // One query with a context of 8 over 9 keys hides key 0 only.
  const Tensor q1 = random_tensor({1, 2, 1, 4}, 25);
  const std::vector<Tensor> k9 = {must(tensor::narrow(k, 2, 0, 8)),
                                  must(tensor::narrow(k, 2, 8, 1))};
  const std::vector<Tensor> v9 = {must(tensor::narrow(v, 2, 0, 8)),
                                  must(tensor::narrow(v, 2, 8, 1))};
  expect_attention(must(scaled_dot_product_attention_pieces(q1, k9, v9, 0.5, 8)), q1,
                   must(tensor::narrow(k, 2, 0, 9)), must(tensor::narrow(v, 2, 0, 9)), 0.5, 8);
  // A single piece is the one-tensor kernel.
  expect_attention(must(scaled_dot_product_attention_pieces(q, {new_k}, {new_v}, 0.5, 2)), q, new_k,
                   new_v, 0.5, 2);
}

TEST(Attention, AStepOverALongCacheHasTheSameBitsOnAnyThreadCount) {
  // A codec step's shape: eight heads of 64, a 250-slot window in two pieces
  // and the new steps; one and two queries.
  const Tensor cache_k = random_tensor({1, 8, 250, 64}, 30);
  const Tensor cache_v = random_tensor({1, 8, 250, 64}, 31);
  const size_t before = tensor::thread_count();
  for (size_t queries : {1, 2}) {
    SCOPED_TRACE(::testing::Message() << queries << " queries");
    const Tensor q = random_tensor({1, 8, queries, 64}, 32);
    const Tensor new_k = random_tensor({1, 8, queries, 64}, 33);
    const Tensor new_v = random_tensor({1, 8, queries, 64}, 34);
    auto pieces = [&](const Tensor& cache, const Tensor& fresh) {
      return std::vector<Tensor>{must(tensor::narrow(cache, 2, 100, 150)),
                                 must(tensor::narrow(cache, 2, 0, 100)), fresh};
    };
    const std::vector<Tensor> kp = pieces(cache_k, new_k), vp = pieces(cache_v, new_v);
    tensor::set_thread_count(1);
    const Tensor alone = must(scaled_dot_product_attention_pieces(q, kp, vp, 0.125, 250));
    expect_attention(alone, q, must(tensor::cat(kp, 2)), must(tensor::cat(vp, 2)), 0.125, 250);
    for (size_t threads : {2, 3, 8}) {
      tensor::set_thread_count(threads);
      const Tensor shared = must(scaled_dot_product_attention_pieces(q, kp, vp, 0.125, 250));
      EXPECT_EQ(std::memcmp(shared.data<float>(), alone.data<float>(), alone.numel() * 4), 0)
          << threads << " threads";
    }
  }
  tensor::set_thread_count(before);
}

TEST(Attention, KernelsPassShapeFailuresUp) {
  const Tensor q = random_tensor({1, 2, 3, 4}, 1), k = random_tensor({1, 2, 3, 4}, 2);
  EXPECT_FALSE(scaled_dot_product_attention(random_tensor({2, 3, 4}, 3), k, k, 1.0, {}).ok());
  EXPECT_FALSE(scaled_dot_product_attention(q, random_tensor({1, 2, 3, 5}, 4), k, 1.0, {}).ok());
  EXPECT_FALSE(scaled_dot_product_attention(q, random_tensor({4}, 4), k, 1.0, {}).ok());
  auto r = scaled_dot_product_attention_pieces(q, {k, k}, {k}, 1.0, 4);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "attention: 1 value pieces do not match 2 key pieces");
  EXPECT_FALSE(
      scaled_dot_product_attention_pieces(q, {k, k}, {k, random_tensor({1, 2, 2, 4}, 5)}, 1.0, 4)
          .ok());
}

}  // namespace
}  // namespace tovu::tts::model
