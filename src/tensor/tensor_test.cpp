/*
 * Checks half-precision conversion, tensor creation, error messages and dtype conversion. The half
 * tests run through all 65536 bit patterns and compare f16 widening with a separate
 * double-precision reference. The tensor tests unwrap results with must and read them back as flat
 * vectors, or compare the exact error text. Inputs from scrambled supply non-contiguous layouts,
 * so the strided paths are exercised too.
 */
#include "tensor/tensor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tensor/half.h"
#include "tensor/test_reference.h"

namespace tovu::tensor {
namespace {

using namespace test;

// The value of a half-precision bit pattern, from its definition.
double f16_reference(uint16_t h) {
  // Splits the pattern into 1 sign bit, 5 exponent bits and 10 mantissa bits.
  const int sign = h >> 15, exponent = (h >> 10) & 0x1f, mantissa = h & 0x3ff;
  double magnitude;
  if (exponent == 0x1f) {
    magnitude = mantissa ? std::numeric_limits<double>::quiet_NaN()
                         : std::numeric_limits<double>::infinity();
  } else if (exponent == 0) {
    // Subnormals have no implicit leading bit and count in steps of 2^-24.
    magnitude = std::ldexp(mantissa, -24);
  } else {
    // Adding 1024 restores the implicit leading bit. For 0x3c00 the exponent is 15 and the
    // mantissa 0, giving 1024 * 2^-10 = 1.
    magnitude = std::ldexp(1024 + mantissa, exponent - 25);
  }
  return sign ? -magnitude : magnitude;
}

TEST(Half, EveryF16ValueWidensExactlyAndNarrowsBack) {
  // The counter is wider than 16 bits because a uint16_t would wrap to 0 and never end the loop.
  for (uint32_t bits = 0; bits < 0x10000; ++bits) {
    const uint16_t h = static_cast<uint16_t>(bits);
    const float f = f16_to_f32(h);
    const double expected = f16_reference(h);
    if (std::isnan(expected)) {
      ASSERT_TRUE(std::isnan(f)) << bits;
      // NaN never compares equal, so the narrowed pattern is tested instead: all exponent bits and
      // the top mantissa bit must be set, while the sign and the rest of the payload are free.
      ASSERT_EQ(f32_to_f16(f) & 0x7e00, 0x7e00) << bits;
      continue;
    }
    ASSERT_EQ(static_cast<double>(f), expected) << bits;
    // Needed besides the comparison above, since -0.0 == 0.0 would let a lost sign through.
    ASSERT_EQ(std::signbit(f), (h >> 15) != 0) << bits;
    ASSERT_EQ(f32_to_f16(f), h) << bits;
  }
}

TEST(Half, NarrowingRoundsToNearestEven) {
  struct Case {
    float value;
    uint16_t f16;
  };
  // Near 1.0 neighbouring f16 values are 2^-10 apart, so 1 + 2^-11 lies midway between 0x3c00 and
  // 0x3c01 and goes to the even pattern. Below the normal range the step is 2^-24, which makes
  // 2^-25 a tie that goes to zero.
  const Case cases[] = {
      {1.0f + std::ldexp(1.0f, -11), 0x3c00},      // halfway, down to even
      {1.0f + 3 * std::ldexp(1.0f, -11), 0x3c02},  // halfway, up to even
      {1.0f + std::ldexp(1.0f, -12), 0x3c00},
      {65519.0f, 0x7bff},
      {65520.0f, 0x7c00},  // halfway to 65536 rounds to infinity
      {-1e6f, 0xfc00},
      {std::ldexp(1.0f, -25), 0x0000},  // halfway to the smallest subnormal
      {3 * std::ldexp(1.0f, -25), 0x0002},
      {std::ldexp(1.0f, -26), 0x0000},
      {1023.5f * std::ldexp(1.0f, -24), 0x0400},  // largest subnormal rounds up to a normal
      {std::numeric_limits<float>::denorm_min(), 0x0000},
  };
  for (const Case& c : cases) EXPECT_EQ(f32_to_f16(c.value), c.f16) << c.value;
  struct BCase {
    float value;
    uint16_t bf16;
  };
  // The bf16 step at 1.0 is 2^-7, so 1 + 2^-8 is a tie. The largest float lies above the last
  // finite bf16 value and rounds to infinity, 0x7f80.
  const BCase bcases[] = {
      {1.0f + std::ldexp(1.0f, -8), 0x3f80},
      {1.0f + 3 * std::ldexp(1.0f, -8), 0x3f82},
      {std::numeric_limits<float>::max(), 0x7f80},
      {-2.5f, 0xc020},
  };
  for (const BCase& c : bcases) EXPECT_EQ(f32_to_bf16(c.value), c.bf16) << c.value;
  EXPECT_TRUE(std::isnan(bf16_to_f32(f32_to_bf16(std::numeric_limits<float>::quiet_NaN()))));
  for (uint32_t bits = 0; bits < 0x10000; ++bits) {
    const float f = bf16_to_f32(static_cast<uint16_t>(bits));
    // A bf16 value is the upper half of a float, so widening must be a pure shift; comparing bits
    // covers NaN patterns too.
    ASSERT_EQ(std::bit_cast<uint32_t>(f), bits << 16);
    if (!std::isnan(f)) {
      ASSERT_EQ(f32_to_bf16(f), bits);
    }
  }
}

TEST(Tensor, CreationAndSingleValues) {
  EXPECT_EQ(must(to_flat_vec<float>(must(zeros({2, 2})))), std::vector<float>(4, 0.0f));
  EXPECT_EQ(must(to_flat_vec<int64_t>(must(ones({3}, DType::I64)))), std::vector<int64_t>(3, 1));
  // Reads the stored 16-bit pattern directly, since f16 elements are held as uint16_t.
  EXPECT_EQ(f16_to_f32(must(ones({1}, DType::F16)).data<uint16_t>()[0]), 1.0f);
  EXPECT_EQ(bf16_to_f32(must(ones({1}, DType::BF16)).data<uint16_t>()[0]), 1.0f);
  EXPECT_EQ(must(to_vec1<int64_t>(must(arange(-2, 3, DType::I64)))),
            (std::vector<int64_t>{-2, -1, 0, 1, 2}));
  EXPECT_EQ(must(to_vec1<uint32_t>(must(arange(4, 7, DType::U32)))),
            (std::vector<uint32_t>{4, 5, 6}));
  EXPECT_EQ(must(to_vec1<float>(must(arange(0, 3, DType::F32)))), (std::vector<float>{0, 1, 2}));
  // Equal ends give an empty vector, not an error.
  EXPECT_EQ(must(arange(3, 3, DType::I64)).shape(), Shape{0});

  Tensor s = must(scalar<uint32_t>(7));
  EXPECT_EQ(s.rank(), 0u);
  EXPECT_EQ(s.numel(), 1u);
  EXPECT_EQ(must(scalar_value<uint32_t>(s)), 7u);
  // The rank passes here, so the message comes from the dtype check that follows it.
  EXPECT_EQ(scalar_value<int64_t>(s).error().message(),
            "scalar_value: expected dtype i64, got u32");
  EXPECT_EQ(scalar_value<int64_t>(must(arange(0, 1, DType::I64))).error().message(),
            "scalar_value: expected 0 axes, got shape [1]");
  EXPECT_EQ(to_vec1<int64_t>(must(zeros({1, 2}, DType::I64))).error().message(),
            "to_vec1: expected 1 axes, got shape [1, 2]");
  // Four f32 values need 16 bytes and only 12 are given.
  EXPECT_EQ(from_vector(std::vector<float>{1, 2, 3}, {2, 2}).error().message(),
            "12 bytes do not hold a f32 tensor of shape [2, 2]");
  // The element count, 2^80, already overflows size_t.
  EXPECT_EQ(zeros({size_t{1} << 40, size_t{1} << 40}).error().message(),
            "a f32 tensor of shape [1099511627776, 1099511627776] is too large");
  EXPECT_EQ(arange(-1, 2, DType::U32).error().message(), "arange: range -1..2 does not fit u32");
  // The count, 2^64 - 1, still fits a size_t; it is the size in bytes, eight times as much, that
  // is refused before anything is allocated.
  EXPECT_EQ(
      arange(std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), DType::I64)
          .error()
          .message(),
      "a i64 tensor of shape [18446744073709551615] is too large");
}

// Checks the helper itself, on which the conversion test below relies for its non-contiguous
// input. Elements are read through at, which uses the strides directly and not the library's walk.
TEST(Tensor, ScrambledCopiesKeepTheirValues) {
  const Tensor t = test::random_tensor({2, 3, 4}, 9);
  const Tensor s = test::scrambled(t);
  EXPECT_FALSE(s.is_contiguous());
  for (const Shape& i : all_indices(t.shape())) ASSERT_EQ(at(s, i), at(t, i));
}

TEST(Tensor, ConvertsBetweenElementTypes) {
  // 2^33 is exact as a float, being a power of two, but wraps to 0 as a u32.
  const Tensor ints = must(from_vector(std::vector<int64_t>{-3, 0, 5, int64_t{1} << 33}, {2, 2}));
  EXPECT_EQ(must(to_flat_vec<float>(must(to_dtype(ints, DType::F32)))),
            (std::vector<float>{-3, 0, 5, 8589934592.0f}));
  EXPECT_EQ(must(to_flat_vec<uint32_t>(must(to_dtype(ints, DType::U32)))),
            (std::vector<uint32_t>{4294967293u, 0, 5, 0}));
  // 4000000000 exceeds the int32_t range, so widening by way of a signed 32-bit value would show
  // up as -294967296.
  const Tensor u = must(from_vector(std::vector<uint32_t>{1, 4000000000u}, {2}));
  EXPECT_EQ(must(to_vec1<int64_t>(must(to_dtype(u, DType::I64)))),
            (std::vector<int64_t>{1, 4000000000}));
  // f32 → 16-bit → f32 of a non-contiguous input.
  const Tensor f =
      test::scrambled(must(from_vector(std::vector<float>{1.0f, -0.5f, 3.14159f, 1e-6f}, {2, 2})));
  // The expected values use the same half functions, so this tests the strided walk and the choice
  // of converter, not the rounding.
  EXPECT_EQ(must(to_flat_vec<float>(must(to_dtype(must(to_dtype(f, DType::F16)), DType::F32)))),
            (std::vector<float>{1.0f, -0.5f, f16_to_f32(f32_to_f16(3.14159f)),
                                f16_to_f32(f32_to_f16(1e-6f))}));
  EXPECT_EQ(must(to_flat_vec<float>(must(to_dtype(must(to_dtype(f, DType::BF16)), DType::F32)))),
            (std::vector<float>{1.0f, -0.5f, bf16_to_f32(f32_to_bf16(3.14159f)),
                                bf16_to_f32(f32_to_bf16(1e-6f))}));
  const Tensor d = must(from_vector(std::vector<double>{0.1, -2.0}, {2}));
  EXPECT_EQ(must(to_vec1<float>(must(to_dtype(d, DType::F32)))), (std::vector<float>{0.1f, -2.0f}));
  // Holds although f is not contiguous: converting to the same dtype makes no dense copy.
  EXPECT_TRUE(must(to_dtype(f, DType::F32)).same_storage(f));
  EXPECT_EQ(to_dtype(f, DType::I64).error().message(), "cannot convert f32 to i64");
}

}  // namespace
}  // namespace tovu::tensor
