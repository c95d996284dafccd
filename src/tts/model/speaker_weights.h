#pragma once

#include <array>
#include <cstddef>

#include "tensor/tensor.h"
#include "tts/model/weight_scope.h"

// Two flow-LM tensors the model builder loads by fixed name.
namespace tovu::tts::model {

// "flow_lm.speaker_proj_weight" [rows, columns], as f32: it projects an
// encoded reference voice (columns wide) into the flow language model's width.
tensor::TensorResult<tensor::Tensor> load_speaker_proj_weight(const WeightScope& scope, size_t rows,
                                                              size_t columns);

// "flow_lm.bos_before_voice" of the given shape, as f32.
tensor::TensorResult<tensor::Tensor> load_bos_before_voice(const WeightScope& scope,
                                                           const std::array<size_t, 3>& shape);

}  // namespace tovu::tts::model
