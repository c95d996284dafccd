#include "tensor/linalg.h"

#include <cblas.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>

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
  // Inputs of up to four rows take the matrix-vector kernels, one product per
  // row (the 300 x 300 ones on several threads); the others BLAS, with 16-bit
  // weights widened in blocks of rows.
  const Case cases[] = {
      {{1, 37}, 13}, {{37}, 5},     {{1, 1, 64}, 4}, {{1, 300}, 300}, {{3, 37}, 13},
      {{4, 37}, 13}, {{5, 37}, 13}, {{2, 3, 16}, 7}, {{2, 300}, 300},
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
  // Large enough to be split into blocks of weight rows spread over the pool;
  // 600 rows make two full blocks and a short one.
  const size_t before = thread_count();
  const Tensor x = random_tensor({8, 512}, 30);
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

TEST(Linear, BandsOverThePoolChangeNoBitOfTheProduct) {
  // Few weight rows and many input rows: the input rows are split into bands
  // over the pool. Every value must be the one BLAS gives for all input rows
  // at once, whatever the thread count.
  struct Case {
    size_t m, n, k;
  };
  const Case cases[] = {{480, 64, 384}, {1920, 32, 192}, {97, 200, 70}, {300, 600, 40}};
  const size_t before = thread_count();
  uint32_t seed = 100;
  for (const Case& c : cases) {
    const Tensor x = random_tensor({c.m, c.k}, ++seed);
    const Tensor w = must(to_dtype(random_tensor({c.n, c.k}, ++seed), DType::BF16));
    const Tensor wide = must(to_dtype(w, DType::F32));
    // The product as BLAS gives it for all input rows at once, taken in blocks
    // of 256 weight rows.
    std::vector<float> whole(c.m * c.n);
    detail::blas_on_calling_thread();
    for (size_t r = 0; r < c.n; r += 256) {
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(c.m),
                  static_cast<int>(std::min<size_t>(256, c.n - r)), static_cast<int>(c.k), 1.0f,
                  x.data<float>(), static_cast<int>(c.k), wide.data<float>() + r * c.k,
                  static_cast<int>(c.k), 0.0f, whole.data() + r, static_cast<int>(c.n));
    }
    for (size_t threads : {1, 2, 3, 8}) {
      set_thread_count(threads);
      const Tensor y = must(linear(x, w));
      for (size_t i = 0; i < whole.size(); ++i) {
        ASSERT_EQ(std::bit_cast<uint32_t>(y.data<float>()[i]), std::bit_cast<uint32_t>(whole[i]))
            << c.m << " x " << c.n << " x " << c.k << ", " << threads << " threads, element " << i;
      }
    }
  }
  set_thread_count(before);
}

TEST(LinearEachRow, GivesEveryRowTheBitsItGetsAloneAtAnyThreadCount) {
  // Rows of independent sequences stepped together: each must get exactly
  // what the row alone gets from linear(), however many rows share the call
  // and however many threads split the weights.
  struct Case {
    size_t m, n, k;
    DType w;
  };
  const Case cases[] = {{16, 3072, 1024, DType::BF16},
                        {7, 600, 70, DType::F16},
                        {12, 1, 512, DType::F32},
                        {33, 256, 40, DType::BF16}};
  const size_t before = thread_count();
  uint32_t seed = 150;
  for (const Case& c : cases) {
    const Tensor x = random_tensor({c.m, c.k}, ++seed);
    const Tensor w = must(to_dtype(random_tensor({c.n, c.k}, ++seed), c.w));
    const Tensor bias = random_tensor({c.n}, ++seed);
    std::vector<std::vector<float>> alone;
    for (size_t r = 0; r < c.m; ++r) {
      alone.push_back(must(to_flat_vec<float>(must(linear(must(narrow(x, 0, r, 1)), w, &bias)))));
    }
    for (size_t threads : {1, 3, 8}) {
      set_thread_count(threads);
      const Tensor y = must(linear_each_row(x, w, &bias));
      for (size_t r = 0; r < c.m; ++r) {
        const std::vector<float> row = must(to_flat_vec<float>(must(narrow(y, 0, r, 1))));
        ASSERT_EQ(row, alone[r]) << c.m << " x " << c.n << " x " << c.k << ", " << threads
                                 << " threads, row " << r;
      }
    }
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

TEST(Linear, EveryKernelFormMatchesTheNaiveProduct) {
  std::vector<kernels::MatvecRows> forms = {kernels::matvec_rows_portable};
  if (kernels::cpu_has_avx2()) forms.push_back(kernels::matvec_rows_avx2);
  const size_t n = 11;
  for (size_t k : {1, 7, 8, 16, 37, 45, 64}) {
    const Tensor x = random_tensor({1, k}, 60 + static_cast<uint32_t>(k));
    const Tensor w32 = random_tensor({n, k}, 70 + static_cast<uint32_t>(k));
    const Tensor bias = random_tensor({n}, 80);
    for (DType dtype : {DType::F32, DType::F16, DType::BF16}) {
      const Tensor w = must(to_dtype(w32, dtype));
      for (kernels::MatvecRows form : forms) {
        SCOPED_TRACE(::testing::Message() << "k " << k << " " << dtype_name(dtype));
        Tensor y = must(zeros({1, n}));
        // Rows 2..n-1 only, so the kernels' row blocking starts off its grid.
        form({w.bytes(), dtype, k, k, x.data<float>(), bias.data<float>(), y.mutable_data<float>()},
             2, n);
        EXPECT_EQ(at(y, {0, 0}), 0.0f);
        const Tensor part_bias = must(narrow(bias, 0, 2, n - 2));
        expect_linear(must(narrow(y, 1, 2, n - 2)), x, must(narrow(w, 0, 2, n - 2)), &part_bias);
        // Three inputs at once (a pair sharing weight loads, then one alone)
        // give each input's own bits.
        const Tensor xs = random_tensor({3, k}, 90 + static_cast<uint32_t>(k));
        std::vector<float> together(3 * n), alone(n);
        form({w.bytes(), dtype, k, k, xs.data<float>(), bias.data<float>(), together.data(), 3, n},
             0, n);
        for (size_t j = 0; j < 3; ++j) {
          form({w.bytes(), dtype, k, k, xs.data<float>() + j * k, bias.data<float>(), alone.data()},
               0, n);
          for (size_t r = 0; r < n; ++r) {
            ASSERT_EQ(std::bit_cast<uint32_t>(together[j * n + r]),
                      std::bit_cast<uint32_t>(alone[r]))
                << "input " << j << " row " << r;
          }
        }
      }
    }
    for (DType dtype : {DType::F16, DType::BF16}) {
      const Tensor w = must(to_dtype(w32, dtype));
      const Tensor exact = must(to_dtype(w, DType::F32));
      for (kernels::WidenRows form : {kernels::widen_rows_portable, kernels::best_widen_rows()}) {
        std::vector<float> out(3 * k);
        form(w.bytes(), dtype, k, k, 1, 4, out.data());
        for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], exact.data<float>()[k + i]);
      }
    }
  }
}

TEST(Matmul, BatchedProductsWithViewsAndBroadcasting) {
  struct Case {
    Tensor a, b;
  };
  const Tensor a = random_tensor({2, 3, 4}, 90);
  const Tensor b = random_tensor({2, 4, 5}, 91);
  const Tensor bt = must(transpose(random_tensor({2, 5, 4}, 92), 1, 2));
  const Tensor row = random_tensor({2, 1, 4}, 93);
  const Case cases[] = {
      {a, b},
      {scrambled(a), scrambled(b)},
      {must(transpose(must(transpose(a, 1, 2)), 1, 2)), bt},  // BLAS reads both transposed
      {random_tensor({3, 4}, 94), b},                         // a broadcast over the batch
      {a, random_tensor({4, 5}, 95)},
      {row, b},  // one row: matrix-vector
      {row, bt},
      {scrambled(row), scrambled(b)},
      {random_tensor({3, 1, 2, 4}, 96), random_tensor({1, 2, 4, 3}, 97)},
      // Enough work for the batch entries to be spread over the pool.
      {random_tensor({16, 64, 48}, 98), scrambled(random_tensor({16, 48, 80}, 99))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << format_shape(c.a.shape()) << " x " << format_shape(c.b.shape()));
    const Tensor y = must(matmul(c.a, c.b));
    const size_t k = c.a.shape().back();
    for (const Shape& i : all_indices(y.shape())) {
      Shape ia(i.end() - static_cast<ptrdiff_t>(c.a.rank()), i.end());
      Shape ib(i.end() - static_cast<ptrdiff_t>(c.b.rank()), i.end());
      for (size_t d = 0; d + 2 < c.a.rank(); ++d) ia[d] = c.a.dim(d) == 1 ? 0 : ia[d];
      for (size_t d = 0; d + 2 < c.b.rank(); ++d) ib[d] = c.b.dim(d) == 1 ? 0 : ib[d];
      double total = 0;
      for (size_t t = 0; t < k; ++t) {
        ia.back() = t;
        ib[ib.size() - 2] = t;
        total += static_cast<double>(at(c.a, ia)) * at(c.b, ib);
      }
      ASSERT_NEAR(at(y, i), total, 1e-5);
    }
  }
  EXPECT_EQ(must(matmul(random_tensor({2, 3, 0}, 1), random_tensor({2, 0, 4}, 2))).shape(),
            (Shape{2, 3, 4}));
  EXPECT_EQ(matmul(a, a).error().message(), "matmul: shapes [2, 3, 4] and [2, 3, 4] do not fit");
  EXPECT_EQ(matmul(a, random_tensor({3, 4, 5}, 3)).error().message(),
            "matmul: shapes [2] and [3] do not broadcast");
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
