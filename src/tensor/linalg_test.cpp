#include "tensor/linalg.h"

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <thread>

#include "tensor/half.h"
#include "tensor/kernels.h"
#include "tensor/test_reference.h"
#include "tensor/thread_pool.h"

namespace tovu::tensor {
namespace {

using namespace test;

// The f32 value of weight element (r, c) whatever its stored type.
float weight_at(const Tensor& w, size_t r, size_t c) {
  const size_t off = r * w.strides()[0] + c * w.strides()[1];
  switch (w.dtype()) {
    case DType::F16:
      return f16_to_f32(w.data<uint16_t>()[off]);
    case DType::BF16:
      return bf16_to_f32(w.data<uint16_t>()[off]);
    default:
      return w.data<float>()[off];
  }
}

// Checks y = x · wᵀ + b against a double-precision sum, x of any leading shape.
void expect_linear(const Tensor& y, const Tensor& x, const Tensor& w, const Tensor* b) {
  Shape shape = x.shape();
  shape.back() = w.dim(0);
  ASSERT_EQ(y.shape(), shape);
  const size_t k = w.dim(1);
  for (const Shape& i : all_indices(y.shape())) {
    Shape j = i;
    double total = b ? at(*b, {i.back()}) : 0.0;
    double magnitude = std::abs(total);
    for (j.back() = 0; j.back() < k; ++j.back()) {
      double term = static_cast<double>(at(x, j)) * weight_at(w, i.back(), j.back());
      total += term;
      magnitude += std::abs(term);
    }
    ASSERT_NEAR(at(y, i), total, 1e-5 * magnitude + 1e-6) << format_shape(i);
  }
}

TEST(Linear, MatchesTheNaiveProductForEveryWeightForm) {
  struct Case {
    Shape x;
    size_t n;
  };
  // Few rows stream the weights (the 300 x 300 ones on several threads),
  // more are taken in register tiles.
  const Case cases[] = {
      {{1, 37}, 13}, {{37}, 5},     {{1, 1, 64}, 4}, {{1, 300}, 300}, {{3, 37}, 13},
      {{4, 37}, 13}, {{5, 37}, 13}, {{2, 3, 16}, 7}, {{2, 300}, 300}, {{12, 70}, 30},
  };
  uint32_t seed = 40;
  for (const Case& c : cases) {
    const Tensor x = random_tensor(c.x, ++seed);
    const Tensor w32 = random_tensor({c.n, c.x.back()}, ++seed);
    const Tensor bias = random_tensor({c.n}, ++seed);
    for (DType dtype : {DType::F32, DType::F16, DType::BF16}) {
      const Tensor w = must(to_dtype(w32, dtype));
      for (bool with_bias : {false, true}) {
        SCOPED_TRACE(::testing::Message() << format_shape(c.x) << " n " << c.n << " "
                                          << dtype_name(dtype) << (with_bias ? " bias" : ""));
        const Tensor* b = with_bias ? &bias : nullptr;
        expect_linear(must(linear(x, w, b)), x, w, b);
        expect_linear(must(linear(scrambled(x), w, b)), x, w, b);
      }
    }
  }
}

TEST(Linear, LargeProductsSplitOverThePoolMatchTheNaiveProduct) {
  // Large enough to be split into pieces spread over the pool.
  const size_t before = thread_count();
  const Tensor x = random_tensor({20, 512}, 30);
  const Tensor w32 = random_tensor({600, 512}, 31);
  const Tensor bias = random_tensor({600}, 32);
  for (size_t threads : {1, 3}) {
    set_thread_count(threads);
    for (DType dtype : {DType::F32, DType::BF16}) {
      SCOPED_TRACE(::testing::Message() << threads << " threads, " << dtype_name(dtype));
      const Tensor w = must(to_dtype(w32, dtype));
      expect_linear(must(linear(x, w, &bias)), x, w, &bias);
    }
  }
  set_thread_count(before);
}

// Every row of a product must have the bits it has alone, in any company
// and on any number of threads: a line's values may not depend on how many
// lines are stepped together, nor on how the product is cut over the pool.
TEST(Linear, RowsHaveTheirOwnBitsWhateverSharesTheCall) {
  struct Case {
    size_t m, n, k;
    DType w = DType::BF16;
  };
  // Few rows stream the weights, many are cut into pieces of rows by
  // weight rows; the shapes of a codec's convolutions, of a text's products
  // and of lines stepped together among them.
  const Case cases[] = {{2, 300, 50},
                        {5, 70, 33},
                        {8, 64, 96},
                        {9, 300, 50},
                        {17, 96, 1024},
                        {97, 200, 70},
                        {300, 600, 40},
                        {480, 64, 384},
                        {1920, 32, 192},
                        {16, 3072, 1024},
                        {7, 600, 70, DType::F16},
                        {12, 1, 512, DType::F32},
                        {33, 256, 40}};
  const size_t before = thread_count();
  uint32_t seed = 100;
  for (const Case& c : cases) {
    const Tensor x = random_tensor({c.m, c.k}, ++seed);
    const Tensor bias = random_tensor({c.n}, ++seed);
    const Tensor w = must(to_dtype(random_tensor({c.n, c.k}, ++seed), c.w));
    set_thread_count(1);
    std::vector<uint32_t> alone;
    for (size_t r = 0; r < c.m; ++r) {
      const Tensor y = must(linear(must(narrow(x, 0, r, 1)), w, &bias));
      for (size_t j = 0; j < c.n; ++j) alone.push_back(std::bit_cast<uint32_t>(y.data<float>()[j]));
    }
    for (size_t threads : {1, 2, 3, 8}) {
      set_thread_count(threads);
      const Tensor y = must(linear(x, w, &bias));
      for (size_t i = 0; i < alone.size(); ++i) {
        ASSERT_EQ(std::bit_cast<uint32_t>(y.data<float>()[i]), alone[i])
            << c.m << " x " << c.n << " x " << c.k << ", " << threads << " threads, row " << i / c.n
            << " column " << i % c.n;
      }
    }
  }
  set_thread_count(before);
}

// A streamed product called while every other thread is busy with something
// else (as the flow step is beside the codec's) is left to its caller, which
// must take every share of it.
TEST(Linear, AProductWhoseHelpersAreBusyFillsEveryRow) {
  const size_t before = thread_count();
  const Tensor x = random_tensor({2, 1024}, 60);
  const Tensor w = must(to_dtype(random_tensor({300, 1024}, 61), DType::BF16));
  set_thread_count(1);
  const Tensor alone = must(linear(x, w));
  set_thread_count(3);
  std::atomic<bool> done{false};
  Tensor busy;
  parallel_for(3, [&](size_t i) {
    if (i == 0) {
      busy = must(linear(x, w));
      done = true;
    }
    while (!done) std::this_thread::yield();
  });
  ASSERT_EQ(busy.shape(), alone.shape());
  for (size_t i = 0; i < alone.numel(); ++i) {
    ASSERT_EQ(std::bit_cast<uint32_t>(busy.data<float>()[i]),
              std::bit_cast<uint32_t>(alone.data<float>()[i]))
        << "element " << i;
  }
  set_thread_count(before);
}

TEST(Linear, AcceptsWeightViewsAndRefusesWhatDoesNotFit) {
  const Tensor x = random_tensor({2, 6}, 50);
  // A transposed weight, and a narrowed one whose rows are further apart than their length.
  const Tensor wt = must(transpose(random_tensor({6, 4}, 51), 0, 1));
  expect_linear(must(linear(x, wt)), x, wt, nullptr);
  expect_linear(must(linear(must(narrow(x, 0, 0, 1)), wt)), must(narrow(x, 0, 0, 1)), wt, nullptr);
  const Tensor wide = must(narrow(random_tensor({4, 9}, 52), 1, 2, 6));
  expect_linear(must(linear(x, wide)), x, wide, nullptr);
  expect_linear(must(linear(must(narrow(x, 0, 1, 1)), wide)), must(narrow(x, 0, 1, 1)), wide,
                nullptr);

  // An empty inner axis gives the bias, or zeros, for every row.
  const Tensor bias = random_tensor({3}, 55);
  for (const Shape& shape : {Shape{2, 0}, Shape{1, 0}}) {
    const Tensor empty = must(zeros(shape));
    const Tensor w0 = must(zeros({3, 0}));
    expect_linear(must(linear(empty, w0)), empty, w0, nullptr);
    expect_linear(must(linear(empty, w0, &bias)), empty, w0, &bias);
  }

  const Tensor w = random_tensor({4, 6}, 53);
  const Tensor bad_bias = random_tensor({3}, 54);
  EXPECT_EQ(linear(x, random_tensor({4, 5}, 1)).error().message(),
            "linear: input [2, 6] does not fit weight [4, 5]");
  EXPECT_EQ(linear(x, w, &bad_bias).error().message(),
            "linear: bias [3] does not fit weight [4, 6]");
  EXPECT_EQ(linear(x, must(zeros({4, 6}, DType::I64))).error().message(),
            "linear: unsupported weight dtype i64");
}

// The order kernels.h gives for one output, written out plainly.
float ordered_dot(const Tensor& w, size_t row, const float* x, size_t k) {
  float p[32] = {};
  for (size_t i = 0; i < k; ++i) p[i % 32] = std::fma(weight_at(w, row, i), x[i], p[i % 32]);
  for (size_t i = k; i % 32 != 0; ++i) p[i % 32] = std::fma(0.0f, 0.0f, p[i % 32]);
  float t[8];
  for (size_t l = 0; l < 8; ++l) t[l] = (p[l] + p[l + 8]) + (p[l + 16] + p[l + 24]);
  const float u[4] = {t[0] + t[4], t[1] + t[5], t[2] + t[6], t[3] + t[7]};
  return (u[0] + u[2]) + (u[1] + u[3]);
}

// Every kernel set the processor runs sums in that one order, through each
// of its entries (the outer form too), for any number of inputs and any block
// of a product, the edges of its register tiles included.
TEST(Linear, EveryKernelSetSumsInTheOneOrder) {
  const size_t n = 37, inputs_max = 70;
  // Rows past 2048 elements are taken a span at a time.
  for (size_t k : {1, 7, 8, 31, 32, 33, 45, 64, 100, 300, 2085, 4200}) {
    const Tensor x = random_tensor({inputs_max, k}, 60 + static_cast<uint32_t>(k));
    const Tensor w32 = random_tensor({n, k}, 70 + static_cast<uint32_t>(k));
    const Tensor bias = random_tensor({n}, 80);
    for (DType dtype : {DType::F32, DType::F16, DType::BF16}) {
      const Tensor w = must(to_dtype(w32, dtype));
      for (const float* b : {static_cast<const float*>(nullptr), bias.data<float>()}) {
        std::vector<float> ordered(inputs_max * n);
        for (size_t j = 0; j < inputs_max; ++j) {
          for (size_t r = 0; r < n; ++r) {
            ordered[j * n + r] = ordered_dot(w, r, x.data<float>() + j * k, k);
            if (b) ordered[j * n + r] += b[r];
          }
        }
        for (const kernels::KernelSet* set : kernels::runnable_kernel_sets()) {
          SCOPED_TRACE(::testing::Message() << "k " << k << " " << dtype_name(dtype) << " "
                                            << set->name << (b ? " bias" : ""));
          // Outputs inside the block have the ordered sum's bits; the others
          // are left alone.
          auto expect_ordered = [&](const std::vector<float>& y, size_t w_begin, size_t w_end,
                                    size_t x_begin, size_t x_end) {
            for (size_t j = 0; j < inputs_max; ++j) {
              for (size_t r = 0; r < n; ++r) {
                const bool inside = j >= x_begin && j < x_end && r >= w_begin && r < w_end;
                const float expected = inside ? ordered[j * n + r] : -1.0f;
                ASSERT_EQ(std::bit_cast<uint32_t>(y[j * n + r]), std::bit_cast<uint32_t>(expected))
                    << "input " << j << " row " << r;
              }
            }
          };
          const kernels::Matvec product{w.bytes(), dtype,   k,          k, x.data<float>(),
                                        b,         nullptr, inputs_max, n};
          for (size_t inputs : {1, 2, 3, 5, 9}) {
            std::vector<float> y(inputs_max * n, -1.0f);
            kernels::Matvec some = product;
            some.y = y.data();
            some.inputs = inputs;
            set->matvec_rows(some, 2, n);
            expect_ordered(y, 2, n, 0, inputs);
          }
          std::vector<float> y(inputs_max * n, -1.0f);
          kernels::Matvec all = product;
          all.y = y.data();
          set->product_block(all, 1, n, 2, 9);
          expect_ordered(y, 1, n, 2, 9);
          // The outer form, the weight rows laid out as columns.
          std::vector<float> columns(k * n);
          std::vector<size_t> offsets(k);
          for (size_t i = 0; i < k; ++i) {
            offsets[i] = i * n;
            for (size_t r = 0; r < n; ++r) columns[i * n + r] = weight_at(w, r, i);
          }
          std::fill(y.begin(), y.end(), -1.0f);
          set->outer_block({x.data<float>(), columns.data(), offsets.data(), k, y.data(), n, b}, 1,
                           inputs_max, 1, n);
          expect_ordered(y, 1, n, 1, inputs_max);
        }
        expect_linear(must(linear(x, w, b ? &bias : nullptr)), x, w, b ? &bias : nullptr);
      }
    }
  }
}

TEST(ThreadPool, RunsEveryTaskOnceAtAnyThreadCount) {
  const size_t before = thread_count();
  for (size_t threads : {1, 2, 3}) {
    set_thread_count(threads);
    EXPECT_EQ(thread_count(), threads);
    for (size_t count : {1, 5, 64}) {
      std::vector<std::atomic<int>> hits(count);
      std::atomic<int> nested{0};
      std::atomic<size_t> seen_threads{0};
      parallel_for(count, [&](size_t i) {
        hits[i]++;
        // A task may ask for the thread count and call the pool itself.
        seen_threads = thread_count();
        parallel_for(2, [&](size_t) { nested++; });
      });
      EXPECT_EQ(seen_threads, threads);
      for (size_t i = 0; i < count; ++i) ASSERT_EQ(hits[i], 1);
      EXPECT_EQ(nested, static_cast<int>(2 * count));
    }
  }
  set_thread_count(before);
}

}  // namespace
}  // namespace tovu::tensor
