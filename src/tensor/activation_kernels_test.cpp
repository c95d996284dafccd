#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <vector>

#include "tensor/kernels.h"

namespace tovu::tensor::kernels {
namespace {

// Every form must give the scalar form's bits: the codec's output depends on
// them. Negative inputs are where the exponential is taken; the sweep steps
// through their bit patterns from -0 to -inf, so it crosses every binade, the
// table's every entry and the cut-offs near -88 and -104.
TEST(Elu, EveryFormGivesTheScalarValues) {
  std::vector<float> x;
  for (uint32_t bits = 0x80000000u; bits <= 0xff800000u; bits += 997) {
    x.push_back(std::bit_cast<float>(bits));
  }
  constexpr float kInf = std::numeric_limits<float>::infinity();
  for (float v : {-0.0f, 0.0f, 1e-30f, 2.5f, kInf, -kInf, -88.0f, std::nextafter(-88.0f, 0.0f),
                  -103.97f, -104.0f, -1e-45f, -0x1p-25f, -0.34657359f, -1.0397208f,
                  std::numeric_limits<float>::quiet_NaN()}) {
    x.push_back(v);
  }
  for (const KernelSet* set : runnable_kernel_sets()) {
    for (float alpha : {1.0f, 0.5f}) {
      // Lengths off the vector widths take the tail path too.
      for (size_t n : {x.size(), x.size() - 3, size_t{5}, size_t{13}}) {
        std::vector<float> y(n);
        set->elu(x.data(), n, alpha, y.data());
        for (size_t i = 0; i < n; ++i) {
          const float expected = elu_value(x[i], alpha);
          ASSERT_EQ(std::bit_cast<uint32_t>(y[i]), std::bit_cast<uint32_t>(expected))
              << set->name << ": x " << x[i] << " alpha " << alpha << " n " << n;
        }
      }
    }
  }
}

// Softmax's exponentials: every set gives the C library's bits for every
// input at or below 0, the results that underflow to subnormals and to +0
// included.
TEST(Exp, EverySetGivesTheLibraryValuesAtOrBelowZero) {
  std::vector<float> x;
  for (uint32_t bits = 0x80000000u; bits <= 0xff800000u; bits += 991) {
    x.push_back(std::bit_cast<float>(bits));
  }
  constexpr float kInf = std::numeric_limits<float>::infinity();
  const float bound = -0x1.9fe368p6f;
  for (float v :
       {-0.0f, 0.0f, -kInf, -88.0f, -87.33654f, -100.0f, bound, std::nextafter(bound, 0.0f),
        std::nextafter(bound, -kInf), -104.0f, -1e-45f, std::numeric_limits<float>::quiet_NaN()}) {
    x.push_back(v);
  }
  for (const KernelSet* set : runnable_kernel_sets()) {
    for (size_t n : {x.size(), x.size() - 3, size_t{7}}) {
      std::vector<float> y(n);
      set->exp_nonpositive(x.data(), n, y.data());
      for (size_t i = 0; i < n; ++i) {
        ASSERT_EQ(std::bit_cast<uint32_t>(y[i]), std::bit_cast<uint32_t>(std::exp(x[i])))
            << set->name << ": x " << x[i] << " n " << n;
      }
    }
  }
}

// Every set gives the same bits, close to the formula computed in double
// (1 + tanh rounded to single precision loses up to an ulp of 1, so the
// error is measured against |x| as well); NaN stays NaN, -0 stays -0.
TEST(Gelu, EverySetGivesTheSameBitsNearTheFormula) {
  std::vector<float> x;
  for (uint32_t bits = 0; bits < 0xff800000u; bits += 104729) {
    x.push_back(std::bit_cast<float>(bits));
    x.push_back(-std::bit_cast<float>(bits));
  }
  constexpr float kInf = std::numeric_limits<float>::infinity();
  for (float v : {0.0f, -0.0f, 1e-30f, 0.5f, -3.0f, 9.0f, -12.0f, 60.0f, 1e10f, kInf,
                  std::numeric_limits<float>::quiet_NaN()}) {
    x.push_back(v);
  }
  std::vector<float> reference(x.size());
  portable_kernels().gelu(x.data(), x.size(), reference.data());
  for (size_t i = 0; i < x.size(); ++i) {
    const double v = x[i];
    const double formula = 0.5 * v * (1.0 + std::tanh(0.7978846 * (v + 0.044715 * v * v * v)));
    if (std::isnan(x[i])) {
      EXPECT_TRUE(std::isnan(reference[i]));
    } else if (std::isfinite(formula) && std::abs(v) < 1e10) {
      ASSERT_NEAR(reference[i], formula, 2e-7 * std::abs(v) + 4e-7 * std::abs(formula) + 1e-37)
          << "x " << x[i];
    }
  }
  EXPECT_EQ(std::bit_cast<uint32_t>(reference[x.size() - 11 + 1]), 0x80000000u);  // -0 stays -0
  for (const KernelSet* set : runnable_kernel_sets()) {
    for (size_t n : {x.size(), x.size() - 5, size_t{3}}) {
      std::vector<float> y(n);
      set->gelu(x.data(), n, y.data());
      for (size_t i = 0; i < n; ++i) {
        ASSERT_EQ(std::bit_cast<uint32_t>(y[i]), std::bit_cast<uint32_t>(reference[i]))
            << set->name << ": x " << x[i] << " n " << n;
      }
    }
  }
}

// Attention's softmax: every set gives the bits of the one-value-at-a-time
// form, over lengths off the vector widths, groups of rows past the ones
// summed side by side, hidden (-inf) scores, a row hidden whole and a row
// starting with NaN.
TEST(Softmax, EverySetGivesTheBitsOfTheOneValueAtATimeForm) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  auto reference = [](std::vector<float> row, float scale, const float* mask) {
    for (size_t i = 0; i < row.size(); ++i) {
      row[i] *= scale;
      if (mask) row[i] += mask[i];
    }
    float m = row[0];
    for (float v : row) m = std::max(m, v);
    double total = 0.0;
    for (float& v : row) {
      v = std::exp(v - m);
      total += v;
    }
    for (float& v : row) v /= static_cast<float>(total);
    return row;
  };
  for (const KernelSet* set : runnable_kernel_sets()) {
    for (size_t n : {size_t{1}, size_t{7}, size_t{16}, size_t{33}, size_t{145}}) {
      for (size_t rows : {size_t{1}, size_t{11}}) {
        std::vector<float> x(rows * n), mask(rows * n);
        for (size_t i = 0; i < x.size(); ++i) {
          x[i] = std::sin(static_cast<float>(i) * 0.37f) * 9.0f + static_cast<float>(i % 5);
          mask[i] = (i % n) > (i / n) + 2 ? -kInf : 0.0f;
        }
        x[n - 1] = -kInf;
        if (rows > 1) {
          std::fill_n(x.begin() + n, n, -kInf);
          x[2 * n] = std::numeric_limits<float>::quiet_NaN();
        }
        for (const float* m : std::initializer_list<const float*>{nullptr, mask.data()}) {
          std::vector<float> y = x;
          set->softmax_rows(y.data(), rows, n, 0.125f, m);
          for (size_t r = 0; r < rows; ++r) {
            const std::vector<float> row(x.begin() + r * n, x.begin() + (r + 1) * n);
            const std::vector<float> want = reference(row, 0.125f, m ? m + r * n : nullptr);
            for (size_t i = 0; i < n; ++i) {
              ASSERT_EQ(std::bit_cast<uint32_t>(y[r * n + i]), std::bit_cast<uint32_t>(want[i]))
                  << set->name << ": n " << n << " row " << r << " of " << rows << " i " << i
                  << (m ? " masked" : "");
            }
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace tovu::tensor::kernels
