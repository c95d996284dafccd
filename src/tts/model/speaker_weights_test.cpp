/*
 * Checks both loaders against a root scope built from an in-memory map: what they find, and the
 * exact messages for a wrong shape and an absent name.
 */
#include "tts/model/speaker_weights.h"

#include <gtest/gtest.h>

#include "tensor/test_reference.h"

namespace tovu::tts::model {
namespace {

using tensor::DType;
using tensor::Shape;
using tensor::test::must;

TEST(SpeakerWeights, AreFoundByTheirFixedNamesAsF32) {
  tensor::TensorMap tensors;
  // Stored as BF16, so the F32 check below can only pass if loading converts.
  tensors.emplace("flow_lm.speaker_proj_weight",
                  must(tensor::to_dtype(must(tensor::ones({6, 4})), DType::BF16)));
  tensors.emplace("flow_lm.bos_before_voice", must(tensor::ones({1, 1, 6})));
  const WeightScope root = root_weight_scope(std::move(tensors));
  const tensor::Tensor proj = must(load_speaker_proj_weight(root, 6, 4));
  EXPECT_EQ(proj.dtype(), DType::F32);
  EXPECT_EQ(proj.shape(), (Shape{6, 4}));
  EXPECT_EQ(must(load_bos_before_voice(root, {1, 1, 6})).shape(), (Shape{1, 1, 6}));
  // Both shapes hold 24 values, so this fails only because dimensions are compared one by one.
  EXPECT_EQ(load_speaker_proj_weight(root, 4, 6).error().message(),
            "shape mismatch for flow_lm.speaker_proj_weight, expected: [4, 6], got: [6, 4]");
  EXPECT_EQ(load_bos_before_voice(root_weight_scope({}), {1, 1, 6}).error().message(),
            "cannot find tensor flow_lm.bos_before_voice");
}

}  // namespace
}  // namespace tovu::tts::model
