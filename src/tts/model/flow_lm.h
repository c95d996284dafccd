#pragma once

#include <cstddef>
#include <functional>
#include <optional>

#include "tensor/random.h"
#include "tensor/tensor.h"
#include "tts/model/config.h"
#include "tts/model/flow_net.h"
#include "tts/model/linear.h"
#include "tts/model/mlp.h"
#include "tts/model/model_state.h"
#include "tts/model/transformer.h"
#include "tts/model/weight_scope.h"

// The flow language model: a streaming transformer over latent frames whose
// last position decides the end of speech and conditions the flow network
// that draws the next frame.
namespace tovu::tts::model {

struct FlowLM {
  FlowNet flow_net;
  StreamingTransformer transformer;
  Linear input_linear;  // L → D, no bias
  LayerNorm out_norm;
  Linear out_eos;           // D → 1
  tensor::Tensor bos_emb;   // [L]
  tensor::Tensor emb_mean;  // [L]
  tensor::Tensor emb_std;   // [L]
  // A positive bound on each noise value's magnitude; the loader sets none.
  std::optional<float> noise_clamp;
  size_t latent_dim = 0;
  size_t d_model = 0;
};

// The flow network under "flow_lm.flow_net", the transformer under
// "flow_lm.transformer", then the model's own layers and vectors under
// "flow_lm", sized from the flow_lm section and the latent width (the
// codec quantizer's dimension). The first missing or misshapen weight fails.
tensor::TensorResult<FlowLM> build_flow_lm(const FlowLMConfig& config, size_t latent_dim,
                                           const WeightScope& root);

struct FlowLmStepResult {
  // [B, L], in the normalised latent space.
  tensor::Tensor latent;
  bool end_of_speech = false;
};

// One frame: `input` [B, T, L] (normally the previous latent, T = 1) goes
// through the transformer behind `text` [B, T_text, D] (T_text may be 0),
// advancing `state`; the last position gives the end-of-speech logit
// (compared strictly with the threshold; NaN is not the end) and conditions
// the flow network, which carries fresh noise to the next latent over the
// flow steps of `time_conditioning` [N, W]. B must be 1. The noise's
// standard normal draws come from `normal`, by default the calling thread's
// generator.
tensor::TensorResult<FlowLmStepResult> flow_lm_step(
    const FlowLM& flow_lm, float temperature, float eos_threshold, const tensor::Tensor& input,
    const tensor::Tensor& text, ModelState& state, const tensor::Tensor& time_conditioning,
    const std::function<double()>& normal = tensor::standard_normal);

}  // namespace tovu::tts::model
