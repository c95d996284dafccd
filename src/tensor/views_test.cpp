/*
 * Checks the view operations against an independent statement of which input element each result
 * index should read, on both a dense tensor and a scrambled one. Further tests pin down when
 * storage is shared and when it is copied, that cat places both parts correctly along each axis,
 * and that unfit arguments give exact error messages. Random tensors take a fixed number as their
 * last argument, and the cases compare results with the input itself rather than with stored
 * values.
 */
#include "tensor/views.h"

#include <gtest/gtest.h>

#include <functional>

#include "tensor/test_reference.h"

namespace tovu::tensor {
namespace {

using namespace test;

// A view must read, at every index of its shape, the input element that the
// mapping names.
struct ViewCase {
  const char* name;
  std::function<TensorResult<Tensor>(const Tensor&)> make;
  // The expected shape of the result, for an input of shape [2, 3, 4].
  Shape shape;
  // Takes an index into the result and returns the index of the input element it must equal.
  std::function<Shape(const Shape&)> source_index;
};

TEST(Views, ReadTheElementsTheirIndexMappingNames) {
  const ViewCase cases[] = {
      {"narrow",
       [](const Tensor& t) { return narrow(t, 1, 1, 2); },
       {2, 2, 4},
       [](const Shape& i) {
         return Shape{i[0], i[1] + 1, i[2]};
       }},
      {"narrow empty",
       [](const Tensor& t) { return narrow(t, 2, 4, 0); },
       {2, 3, 0},
       [](const Shape& i) { return i; }},
      {"select",
       [](const Tensor& t) { return select(t, 2, 3); },
       {2, 3},
       [](const Shape& i) {
         return Shape{i[0], i[1], 3};
       }},
      {"permute",
       [](const Tensor& t) {
         return permute(t, {2, 0, 1});
       },
       {4, 2, 3},
       [](const Shape& i) {
         // Result axis 0 is input axis 2, so the mapping is the inverse of the order: result index
         // [3, 1, 2] reads input [1, 2, 3].
         return Shape{i[1], i[2], i[0]};
       }},
      {"transpose",
       [](const Tensor& t) { return transpose(t, 0, 2); },
       {4, 3, 2},
       [](const Shape& i) {
         return Shape{i[2], i[1], i[0]};
       }},
      {"unsqueeze middle",
       [](const Tensor& t) { return unsqueeze(t, 1); },
       {2, 1, 3, 4},
       [](const Shape& i) {
         return Shape{i[0], i[2], i[3]};
       }},
      {"unsqueeze end",
       [](const Tensor& t) { return unsqueeze(t, 3); },
       {2, 3, 4, 1},
       [](const Shape& i) {
         return Shape{i[0], i[1], i[2]};
       }},
      {"squeeze",
       [](const Tensor& t) { return squeeze(must(narrow(t, 0, 1, 1)), 0); },
       {3, 4},
       [](const Shape& i) {
         // The narrow kept only row 1 of axis 0, so the dropped axis stands for input index 1,
         // which also checks that the offset survives the squeeze.
         return Shape{1, i[0], i[1]};
       }},
      {"reshape",
       [](const Tensor& t) {
         return reshape(t, {4, 6});
       },
       {4, 6},
       [](const Shape& i) {
         // Goes through the row-major position: result [2, 5] is position 17, which is input [1,
         // 1, 1], as 12 + 4 + 1 = 17.
         size_t flat = i[0] * 6 + i[1];
         return Shape{flat / 12, flat / 4 % 3, flat % 4};
       }},
      {"broadcast",
       [](const Tensor& t) {
         return broadcast_to(must(narrow(t, 1, 0, 1)), {5, 2, 3, 4});
       },
       {5, 2, 3, 4},
       [](const Shape& i) {
         // Result axis 0 is new and axis 2 repeats the single kept index 0, so neither i[0] nor
         // i[2] affects what is read.
         return Shape{i[1], 0, i[3]};
       }},
  };
  const Tensor dense = random_tensor({2, 3, 4}, 1);
  for (const ViewCase& c : cases) {
    // The second input catches an operation that assumes row-major strides instead of using the
    // tensor's own.
    for (const Tensor& input : {dense, scrambled(dense)}) {
      SCOPED_TRACE(::testing::Message() << c.name << (input.is_contiguous() ? "" : " (scrambled)"));
      Tensor v = must(c.make(input));
      // The shape must match before the loop, because source_index relies on the rank it was
      // written for.
      ASSERT_EQ(v.shape(), c.shape);
      for (const Shape& i : all_indices(v.shape())) {
        ASSERT_EQ(at(v, i), at(input, c.source_index(i)));
      }
    }
  }
}

TEST(Views, ShareStorageAndCopyOnlyWhenNeeded) {
  const Tensor dense = random_tensor({2, 3, 4}, 2);
  // The result has shape [3, 2, 4] and strides [4, 12, 1], which are not row-major, so it serves
  // below as the input that forces a copy.
  Tensor t = must(transpose(dense, 0, 1));
  EXPECT_TRUE(t.same_storage(dense));
  EXPECT_FALSE(t.is_contiguous());
  Tensor copy = must(contiguous(t));
  EXPECT_FALSE(copy.same_storage(dense));
  EXPECT_TRUE(copy.is_contiguous());
  for (const Shape& i : all_indices(t.shape())) EXPECT_EQ(at(copy, i), at(t, i));
  EXPECT_TRUE(must(contiguous(dense)).same_storage(dense));
  EXPECT_TRUE(must(reshape(dense, {24})).same_storage(dense));
  EXPECT_FALSE(must(reshape(t, {24})).same_storage(dense));
  // A narrowed row block is still dense and keeps its offset.
  Tensor rows = must(narrow(dense, 0, 1, 1));
  EXPECT_TRUE(rows.is_contiguous());
  // Row 1 begins after one block of 3 * 4 elements.
  EXPECT_EQ(rows.offset(), 12u);
}

TEST(Views, CatJoinsAlongEachAxis) {
  const Tensor a = random_tensor({2, 3, 4}, 3);
  for (size_t axis = 0; axis < 3; ++axis) {
    Shape bshape = a.shape();
    bshape[axis] = 2;
    // A length of 2 differs from `a` on axes 1 and 2, so the joined axis is seen to be exempt from
    // the match. Scrambling makes cat read a part through its own strides.
    const Tensor b = scrambled(random_tensor(bshape, 4));
    Tensor c = must(cat({a, b}, axis));
    Shape expected = a.shape();
    expected[axis] += 2;
    ASSERT_EQ(c.shape(), expected);
    for (const Shape& i : all_indices(c.shape())) {
      Shape j = i;
      if (i[axis] < a.dim(axis)) {
        ASSERT_EQ(at(c, i), at(a, i));
      } else {
        // Past the end of `a` the index counts from the start of `b`: on axis 1, where `a` has
        // length 3, result index 4 is index 1 of `b`.
        j[axis] -= a.dim(axis);
        ASSERT_EQ(at(c, i), at(b, j));
      }
    }
  }
}

TEST(Views, RefuseWhatDoesNotFit) {
  const Tensor t = random_tensor({2, 3, 4}, 5);
  // One axis, like the flattened `t` it is joined to below, so only the element type can be the
  // reason for refusal.
  const Tensor ints = must(arange(0, 4, DType::I64));
  // The zero-length axis leaves no elements to store, so such a long axis can exist. Two of them
  // add up to 2^64, one more than a 64-bit size_t holds.
  const Tensor long_empty = must(zeros({0, size_t{1} << 63}));
  struct Case {
    TensorResult<Tensor> result;
    const char* message;
  };
  Case cases[] = {
      {narrow(t, 1, 2, 2), "narrow: start 2 and length 2 exceed axis 1 of shape [2, 3, 4]"},
      {narrow(t, 1, 4, 0), "narrow: start 4 and length 0 exceed axis 1 of shape [2, 3, 4]"},
      {narrow(t, 3, 0, 1), "narrow: axis 3 out of range for shape [2, 3, 4]"},
      {select(t, 0, 2), "select: index 2 out of range for axis 0 of shape [2, 3, 4]"},
      {permute(t, {0, 0, 1}), "permute: [0, 0, 1] is not an order of the axes of shape [2, 3, 4]"},
      {permute(t, {0, 1}), "permute: [0, 1] is not an order of the axes of shape [2, 3, 4]"},
      {squeeze(t, 1), "squeeze: axis 1 of shape [2, 3, 4] is not of length 1"},
      {unsqueeze(t, 4), "unsqueeze: axis 4 out of range for shape [2, 3, 4]"},
      {reshape(t, {5, 5}), "reshape: cannot view shape [2, 3, 4] as [5, 5]"},
      {broadcast_to(t, {2, 2, 4}), "cannot broadcast shape [2, 3, 4] to [2, 2, 4]"},
      {cat({t, random_tensor({2, 2, 4}, 6)}, 2),
       "cat: cannot join f32 [2, 2, 4] to f32 [2, 3, 4] along axis 2"},
      {cat({must(reshape(t, {24})), ints}, 0), "cat: cannot join i64 [4] to f32 [24] along axis 0"},
      {cat({}, 0), "cat: no tensors given"},
      {cat({long_empty, long_empty}, 1), "cat: joined length of axis 1 is too large"},
  };
  for (const Case& c : cases) {
    // Stops here on an unexpected success, since error() is only meaningful for a failed result.
    ASSERT_FALSE(c.result.ok()) << c.message;
    EXPECT_EQ(c.result.error().message(), c.message);
  }
}

}  // namespace
}  // namespace tovu::tensor
