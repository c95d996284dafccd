/*
 * Fetches two weights by their full fixed names through get_weight, handing it the caller's
 * expected shape and passing its result, tensor or error, straight back.
 */
#include "tts/model/speaker_weights.h"

namespace tovu::tts::model {

tensor::TensorResult<tensor::Tensor> load_speaker_proj_weight(const WeightScope& scope, size_t rows,
                                                              size_t columns) {
  return get_weight(scope, "flow_lm.speaker_proj_weight", {rows, columns});
}

tensor::TensorResult<tensor::Tensor> load_bos_before_voice(const WeightScope& scope,
                                                           const std::array<size_t, 3>& shape) {
  return get_weight(scope, "flow_lm.bos_before_voice", {shape[0], shape[1], shape[2]});
}

}  // namespace tovu::tts::model
