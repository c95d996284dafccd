/*
 * Builds the speech model from named weights and runs it one frame per call. A step projects
 * latents to the model width, sends them behind any text through the streaming transformer, and
 * uses the last output position twice: for the end-of-speech logit and as the condition under
 * which the flow network turns noise into the next latent. The model is read-only while stepping;
 * what one frame passes to the next lives in the caller's ModelState, so frames must arrive in
 * order with the same state.
 */
#include "tts/model/flow_lm.h"

#include <utility>

#include "tensor/views.h"
#include "tts/model/frame_noise.h"

namespace tovu::tts::model {

using tensor::Tensor;
using tensor::TensorResult;

TensorResult<FlowLM> build_flow_lm(const FlowLMConfig& config, size_t latent_dim,
                                   const WeightScope& root) {
  const FlowLMTransformerConfig& t = config.transformer;
  const size_t d_model = t.d_model;
  const float max_period = static_cast<float>(t.max_period);
  FlowLM lm;
  TOVU_ASSIGN(lm.flow_net,
              build_flow_net(config.flow.dim, config.flow.depth, d_model, latent_dim, max_period,
                             push_weight_prefix(root, "flow_lm.flow_net")));
  // The name given here also keys the per-layer entries in ModelState, such as
  // "flow_lm.transformer.layers.1.self_attn", so renaming it changes where the state is found.
  TOVU_ASSIGN(lm.transformer,
              build_streaming_transformer(d_model, t.num_heads, t.num_layers, false,
                                          t.hidden_scale * d_model, std::nullopt, max_period,
                                          "flow_lm.transformer",
                                          push_weight_prefix(root, "flow_lm.transformer")));
  const WeightScope scope = push_weight_prefix(root, "flow_lm");
  TOVU_ASSIGN(lm.input_linear,
              build_linear_no_bias(latent_dim, d_model, push_weight_prefix(scope, "input_linear")));
  TOVU_ASSIGN(lm.out_norm,
              build_layer_norm(d_model, 1e-5, true, push_weight_prefix(scope, "out_norm")));
  TOVU_ASSIGN(lm.out_eos, build_linear(d_model, 1, push_weight_prefix(scope, "out_eos")));
  // flow_lm_step reads none of these three vectors: it takes its input as given and returns the
  // latent still normalised.
  TOVU_ASSIGN(lm.bos_emb, get_weight(scope, "bos_emb", {latent_dim}));
  TOVU_ASSIGN(lm.emb_mean, get_weight(scope, "emb_mean", {latent_dim}));
  TOVU_ASSIGN(lm.emb_std, get_weight(scope, "emb_std", {latent_dim}));
  lm.noise_clamp = std::nullopt;
  lm.latent_dim = latent_dim;
  lm.d_model = d_model;
  return lm;
}

TensorResult<FlowLmStepResult> flow_lm_step(const FlowLM& flow_lm, float temperature,
                                            float eos_threshold, const Tensor& input,
                                            const Tensor& text, ModelState& state,
                                            const Tensor& time_conditioning,
                                            const std::function<double()>& normal) {
  TOVU_ASSIGN(Tensor x, linear_forward(flow_lm.input_linear, input));
  Tensor out;
  // Text is already at model width, so it skips input_linear and joins after the projection. A
  // tensor of lower rank or with no text steps takes the other branch.
  if (text.rank() >= 2 && text.dim(1) > 0) {
    const size_t text_steps = text.dim(1);
    TOVU_ASSIGN(Tensor joined, tensor::cat({text, x}, 1));
    TOVU_ASSIGN(Tensor all, streaming_transformer_forward(flow_lm.transformer, joined, state));
    // Drops the text outputs: with 3 text steps and 2 latents, positions 3 and 4 of 5 remain.
    TOVU_ASSIGN(out, tensor::narrow(all, 1, text_steps, all.dim(1) - text_steps));
  } else {
    TOVU_ASSIGN(out, streaming_transformer_forward(flow_lm.transformer, x, state));
  }
  TOVU_ASSIGN(out, layer_norm_forward(flow_lm.out_norm, out));
  // Sizes are unsigned, so without this check an empty output would make dim(1) - 1 wrap round.
  if (out.rank() < 2 || out.dim(1) == 0) {
    return tensor::tensor_error("flow_lm_step: no position in output of shape {}",
                                tensor::format_shape(out.shape()));
  }
  TOVU_ASSIGN(Tensor h, tensor::select(out, 1, out.dim(1) - 1));

  TOVU_ASSIGN(Tensor logits, linear_forward(flow_lm.out_eos, h));
  // For B = 1 the logit goes from [1, 1] to a scalar. A batch of two leaves no single value, and
  // the step fails with the state already advanced.
  TOVU_ASSIGN(logits, tensor::squeeze(logits, 0));
  TOVU_ASSIGN(logits, tensor::squeeze(logits, 0));
  TOVU_ASSIGN(const float logit, tensor::scalar_value<float>(logits));

  // Drawn after the logit and before the flow network; nothing else draws.
  TOVU_ASSIGN(Tensor noise, draw_frame_noise_from(h.dim(0), flow_lm.latent_dim, temperature,
                                                  flow_lm.noise_clamp, normal));
  TOVU_ASSIGN(Tensor cond, linear_forward(flow_lm.flow_net.cond_embed, h));
  // The modulations depend on the condition and the times but not on the noise, so they are all
  // computed before integration starts.
  TOVU_ASSIGN(ModulationTables tables,
              compute_modulations(flow_lm.flow_net, cond, time_conditioning));
  TOVU_ASSIGN(Tensor latent, flow_net_integrate(flow_lm.flow_net, tables, noise));
  // A NaN logit compares false: not the end.
  return FlowLmStepResult{std::move(latent), logit > eos_threshold};
}

}  // namespace tovu::tts::model
