/*
 * Covers weight lookup by scope and the small layers built on top of it. Tensors come from a
 * random helper with a separate number for each, and layer outputs are compared with plain loops
 * that work out the formula element by element. Failed builds are checked by their full message,
 * which also shows which weight a builder looks up and in which shape.
 */
#include "tts/model/weight_scope.h"

#include <gtest/gtest.h>

#include "tensor/test_reference.h"
#include "tts/model/linear.h"
#include "tts/model/mlp.h"

namespace tovu::tts::model {
namespace {

using tensor::DType;
using tensor::Tensor;
using tensor::test::at;
using tensor::test::must;
using tensor::test::random_tensor;

std::string lookup_error(const WeightScope& scope, std::string_view leaf,
                         const tensor::Shape& shape) {
  auto r = get_weight(scope, leaf, shape);
  // Success gives an empty text, so a lookup that should fail but does not shows up as a mismatch.
  return r ? "" : r.error().message();
}

TEST(WeightScope, JoinsPathSegmentsWithDots) {
  EXPECT_EQ(join_weight_name({}, "weight"), "weight");
  // Segments that hold dots themselves are joined as they stand, so a prefix can cover several
  // levels at once.
  EXPECT_EQ(join_weight_name({"flow_lm.flow_net", "res_blocks.0", "mlp.0"}, "bias"),
            "flow_lm.flow_net.res_blocks.0.mlp.0.bias");
  const WeightScope root = root_weight_scope({});
  const WeightScope child = push_weight_prefix(push_weight_prefix(root, "mimi"), "layers.3");
  // Pushing twice must leave the root's own path untouched.
  EXPECT_TRUE(root.path.empty());
  EXPECT_EQ(child.path, (std::vector<std::string>{"mimi", "layers.3"}));
  // Compares the pointers, so an equal copy of the table would not pass.
  EXPECT_EQ(child.table, root.table);
}

TEST(WeightScope, LookupErrorsNameTheFullWeight) {
  tensor::TensorMap tensors;
  tensors.emplace("a.b.in_proj.weight", random_tensor({1024, 3072}, 1));
  const WeightScope scope = push_weight_prefix(root_weight_scope(std::move(tensors)), "a.b");
  // Both shapes have the same number of elements, so a check by size alone would let the
  // transposed matrix through.
  EXPECT_EQ(lookup_error(scope, "in_proj.weight", {3072, 1024}),
            "shape mismatch for a.b.in_proj.weight, expected: [3072, 1024], got: [1024, 3072]");
  EXPECT_EQ(lookup_error(scope, "in_proj.weight", {1024}),
            "shape mismatch for a.b.in_proj.weight, expected: [1024], got: [1024, 3072]");
  EXPECT_EQ(lookup_error(scope, "out_proj.weight", {1}), "cannot find tensor a.b.out_proj.weight");
  // The name is looked up first, so with an empty table the requested shape is never compared.
  EXPECT_EQ(lookup_error(root_weight_scope({}), "x", {}), "cannot find tensor x");
}

TEST(WeightScope, F32IsSharedAndSixteenBitStaysSixteenBitOnlyForMatrices) {
  const Tensor f32 = random_tensor({4, 3}, 2);
  const Tensor f16 = must(tensor::to_dtype(f32, DType::F16));
  tensor::TensorMap tensors;
  tensors.emplace("f32", f32);
  tensors.emplace("f16", f16);
  const WeightScope scope = root_weight_scope(std::move(tensors));

  // Equal storage shows that no elements were copied on the way through the map and the lookup.
  EXPECT_TRUE(must(get_weight(scope, "f32", {4, 3})).same_storage(f32));
  EXPECT_TRUE(must(get_matrix_weight(scope, "f32", {4, 3})).same_storage(f32));
  const Tensor matrix = must(get_matrix_weight(scope, "f16", {4, 3}));
  EXPECT_EQ(matrix.dtype(), DType::F16);
  EXPECT_TRUE(matrix.same_storage(f16));
  const Tensor widened = must(get_weight(scope, "f16", {4, 3}));
  EXPECT_EQ(widened.dtype(), DType::F32);
  // The reference is the f16 tensor widened directly, not the f32 original, because the trip
  // through f16 has already rounded the values.
  EXPECT_EQ(must(tensor::to_flat_vec<float>(widened)),
            must(tensor::to_flat_vec<float>(must(tensor::to_dtype(f16, DType::F32)))));
}

TEST(Layers, LinearLooksUpBiasOnlyWhenItHasOne) {
  tensor::TensorMap tensors;
  tensors.emplace("p.weight", random_tensor({3, 2}, 3));
  tensors.emplace("q.weight", random_tensor({3, 2}, 4));
  tensors.emplace("q.bias", random_tensor({3}, 5));
  const WeightScope root = root_weight_scope(std::move(tensors));
  // The two layers differ only in that q has a bias stored and p has none.
  const WeightScope p = push_weight_prefix(root, "p"), q = push_weight_prefix(root, "q");

  // The arguments are input size, then output size, while the weight is stored as output by input:
  // 2 and 3 ask for [3, 2].
  EXPECT_FALSE(must(build_linear_no_bias(2, 3, p)).bias.has_value());
  auto missing = build_linear(2, 3, p);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "cannot find tensor p.bias");
  // Swapped sizes ask for [2, 3], so a mix-up of input and output is refused at build time.
  auto transposed = build_linear_no_bias(3, 2, p);
  ASSERT_FALSE(transposed.ok());
  EXPECT_EQ(transposed.error().message(),
            "shape mismatch for p.weight, expected: [2, 3], got: [3, 2]");

  const Linear layer = must(build_linear(2, 3, q));
  const Tensor x = random_tensor({1, 2, 2}, 6);
  const Tensor y = must(linear_forward(layer, x));
  ASSERT_EQ(y.shape(), (tensor::Shape{1, 2, 3}));
  for (size_t t = 0; t < 2; ++t) {
    for (size_t o = 0; o < 3; ++o) {
      // Starts from the bias and adds the products over both inputs, separately for each position
      // t; the batch and position axes pass through unchanged.
      float expected = at(*layer.bias, {o});
      for (size_t i = 0; i < 2; ++i) expected += at(layer.weight, {o, i}) * at(x, {0, t, i});
      // A tolerance, since the kernel may add the terms in another order or fuse them, which
      // changes the rounding.
      EXPECT_NEAR(at(y, {0, t, o}), expected, 1e-6);
    }
  }
}

TEST(Layers, LayerNormLearnedOrPlain) {
  tensor::TensorMap tensors;
  tensors.emplace("n.weight", random_tensor({4}, 7));
  tensors.emplace("n.bias", random_tensor({4}, 8));
  const WeightScope root = root_weight_scope(std::move(tensors));
  const Tensor x = random_tensor({2, 4}, 9);

  // The root has no tensor named "weight" or "bias" without a prefix, so success here shows that
  // the plain form looks nothing up. Ones and zeros then leave the normalised values as they are.
  const LayerNorm plain = must(build_layer_norm(4, 1e-6, false, root));
  EXPECT_EQ(must(tensor::to_vec1<float>(plain.weight)), std::vector<float>(4, 1.0f));
  EXPECT_EQ(must(tensor::to_vec1<float>(plain.bias)), std::vector<float>(4, 0.0f));
  const LayerNorm learned = must(build_layer_norm(4, 1e-5, true, push_weight_prefix(root, "n")));
  EXPECT_EQ(learned.eps, 1e-5);
  const Tensor y = must(layer_norm_forward(learned, x));
  for (size_t r = 0; r < 2; ++r) {
    double m = 0, v = 0;
    for (size_t i = 0; i < 4; ++i) m += at(x, {r, i}) / 4.0;
    // The squares are divided by 4, the full count, not by 3, and the mean has to be finished
    // before this loop starts. The eps is added to the variance inside the root.
    for (size_t i = 0; i < 4; ++i) v += (at(x, {r, i}) - m) * (at(x, {r, i}) - m) / 4.0;
    for (size_t i = 0; i < 4; ++i) {
      const double expected = (at(x, {r, i}) - m) / std::sqrt(v + 1e-5) * at(learned.weight, {i}) +
                              at(learned.bias, {i});
      EXPECT_NEAR(at(y, {r, i}), expected, 1e-5);
    }
  }
  auto missing = build_layer_norm(4, 1e-5, true, push_weight_prefix(root, "m"));
  ASSERT_FALSE(missing.ok());
  // Both tensors are missing under this prefix, and the weight is the one reported.
  EXPECT_EQ(missing.error().message(), "cannot find tensor m.weight");
}

TEST(Layers, LayerScaleAndModulate) {
  tensor::TensorMap tensors;
  tensors.emplace("layer_scale_1.scale", random_tensor({3}, 10));
  const WeightScope root = root_weight_scope(std::move(tensors));
  const LayerScale ls = must(build_layer_scale(3, push_weight_prefix(root, "layer_scale_1")));
  const Tensor x = random_tensor({1, 2, 3}, 11);
  const Tensor scaled = must(layer_scale_forward(ls, x));
  const Tensor shift = random_tensor({1, 3}, 12), scale = random_tensor({1, 3}, 13);
  // Here x loses its batch axis, so the single row of shift and scale is applied to both rows.
  const Tensor modulated = must(modulate(must(tensor::reshape(x, {2, 3})), shift, scale));
  for (size_t t = 0; t < 2; ++t) {
    for (size_t c = 0; c < 3; ++c) {
      EXPECT_FLOAT_EQ(at(scaled, {0, t, c}), at(x, {0, t, c}) * at(ls.scale, {c}));
      // The scale counts from one, so zeros for scale and shift would leave the input unchanged.
      // With x = 2, scale = 0.5 and shift = 1 the result is 2 * 1.5 + 1 = 4.
      EXPECT_FLOAT_EQ(at(modulated, {t, c}),
                      at(x, {0, t, c}) * (1.0f + at(scale, {0, c})) + at(shift, {0, c}));
    }
  }
  // Three values are stored, so asking for four must fail.
  EXPECT_FALSE(build_layer_scale(4, push_weight_prefix(root, "layer_scale_1")).ok());
}

}  // namespace
}  // namespace tovu::tts::model
