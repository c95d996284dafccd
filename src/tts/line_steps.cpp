#include "tts/line_steps.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>

#include "tensor/elementwise.h"
#include "tensor/linalg.h"
#include "tensor/thread_pool.h"
#include "tensor/views.h"
#include "tts/model/attention.h"
#include "tts/model/flow_net.h"
#include "tts/model/frame_noise.h"
#include "tts/model/mlp.h"
#include "tts/model/seanet.h"

namespace tovu::tts {
namespace {

using tensor::Tensor;
using tensor::TensorResult;
using tensor::TensorStatus;

TensorResult<Tensor> each_row(const model::Linear& layer, const Tensor& x) {
  return tensor::linear(x, layer.weight, layer.bias ? &*layer.bias : nullptr);
}

// Runs work(i) for every line on the pool; the first failure in line order.
template <typename Work>
TensorStatus for_each_line(size_t lines, Work&& work) {
  std::vector<std::optional<tensor::TensorError>> failures(lines);
  tensor::parallel_for(lines, [&](size_t i) {
    TensorStatus done = work(i);
    if (!done) failures[i] = std::move(done).error();
  });
  for (std::optional<tensor::TensorError>& failure : failures) {
    if (failure) return std::move(*failure);
  }
  return {};
}

// x [B, T, E], row b being line b's, through every layer, each line
// attending over its own state. As streaming_transformer_forward, every
// layer takes a line's start position and default length from its layer 0.
TensorResult<Tensor> transformer_lines(const model::StreamingTransformer& transformer,
                                       const Tensor& x,
                                       std::span<model::ModelState* const> states) {
  const size_t lines = states.size();
  const std::string first_layer = fmt::format("{}.layers.0.self_attn", transformer.name);
  std::vector<model::AttentionCounters> first(lines);
  for (size_t i = 0; i < lines; ++i) {
    auto layer0 = states[i]->find(first_layer);
    if (layer0 != states[i]->end()) first[i] = model::read_attention_counters(layer0->second);
  }
  Tensor h = x;
  for (const model::StreamingTransformerLayer& layer : transformer.layers) {
    TOVU_ASSIGN(Tensor normed, model::layer_norm_forward(layer.norm1, h));
    TOVU_ASSIGN(const Tensor qkv, each_row(layer.self_attn.in_proj, normed));
    std::vector<Tensor> attended(lines);
    TOVU_TRY(for_each_line(lines, [&](size_t i) -> TensorStatus {
      TOVU_ASSIGN(const Tensor own, tensor::narrow(qkv, 0, i, 1));
      TOVU_ASSIGN(attended[i], model::attend_projected(layer.self_attn, own, *states[i],
                                                       first[i].pos, first[i].l));
      return {};
    }));
    TOVU_ASSIGN(const Tensor joined, tensor::cat(attended, 0));
    TOVU_ASSIGN(Tensor a, each_row(layer.self_attn.out_proj, joined));
    if (layer.layer_scale_1) {
      TOVU_ASSIGN(a, model::layer_scale_forward(*layer.layer_scale_1, a));
    }
    TOVU_ASSIGN(h, tensor::add(h, a));
    TOVU_ASSIGN(normed, model::layer_norm_forward(layer.norm2, h));
    TOVU_ASSIGN(Tensor f, each_row(layer.linear1, normed));
    TOVU_ASSIGN(f, tensor::gelu_tanh(f));
    TOVU_ASSIGN(f, each_row(layer.linear2, f));
    if (layer.layer_scale_2) {
      TOVU_ASSIGN(f, model::layer_scale_forward(*layer.layer_scale_2, f));
    }
    TOVU_ASSIGN(h, tensor::add(h, f));
  }
  return h;
}

// The flow network's modulations of flow step m for every line: the
// conditions `cond` [B, W] plus each line's time conditioning row m.
TensorResult<std::vector<model::Modulation>> modulations_lines(
    const model::FlowNet& net, std::span<FrameGenerator* const> lines, const Tensor& cond,
    size_t m) {
  std::vector<Tensor> times;
  for (const FrameGenerator* g : lines) {
    TOVU_ASSIGN(Tensor row, tensor::narrow(g->time_conditioning, 0, m, 1));
    times.push_back(std::move(row));
  }
  TOVU_ASSIGN(const Tensor time, tensor::cat(times, 0));
  TOVU_ASSIGN(Tensor s, tensor::add(time, cond));
  TOVU_ASSIGN(s, tensor::silu(s));
  std::vector<model::Modulation> out;
  auto split = [&](const model::Linear& adaln, bool gated) -> TensorStatus {
    TOVU_ASSIGN(const Tensor all, each_row(adaln, s));
    const size_t w = all.dim(1) / (gated ? 3 : 2);
    model::Modulation mod;
    TOVU_ASSIGN(mod.shift, tensor::narrow(all, 1, 0, w));
    TOVU_ASSIGN(mod.scale, tensor::narrow(all, 1, w, w));
    if (gated) {
      TOVU_ASSIGN(mod.gate, tensor::narrow(all, 1, 2 * w, w));
    }
    out.push_back(std::move(mod));
    return {};
  };
  for (const model::FlowResBlock& block : net.res_blocks)
    TOVU_TRY(split(block.adaln_modulation, true));
  TOVU_TRY(split(net.final_layer.adaln_modulation, false));
  return out;
}

// The flow network carrying each line's noise x [B, L] to its next latent,
// as flow_net_integrate does for one.
TensorResult<Tensor> integrate_lines(const model::FlowNet& net,
                                     std::span<FrameGenerator* const> lines, const Tensor& cond,
                                     Tensor x) {
  const size_t steps = lines.front()->time_conditioning.dim(0);
  const double dt = 1.0 / static_cast<double>(steps);
  for (size_t m = 0; m < steps; ++m) {
    TOVU_ASSIGN(const std::vector<model::Modulation> mods, modulations_lines(net, lines, cond, m));
    TOVU_ASSIGN(Tensor h, each_row(net.input_proj, x));
    for (size_t b = 0; b < net.res_blocks.size(); ++b) {
      const model::FlowResBlock& block = net.res_blocks[b];
      TOVU_ASSIGN(Tensor y, model::layer_norm_forward(block.in_ln, h));
      TOVU_ASSIGN(y, model::modulate(y, mods[b].shift, mods[b].scale));
      TOVU_ASSIGN(y, each_row(block.mlp0, y));
      TOVU_ASSIGN(y, tensor::silu(y));
      TOVU_ASSIGN(y, each_row(block.mlp2, y));
      TOVU_ASSIGN(y, tensor::mul(*mods[b].gate, y));
      TOVU_ASSIGN(h, tensor::add(h, y));
    }
    const model::Modulation& last = mods.back();
    TOVU_ASSIGN(Tensor y, model::layer_norm_forward(net.final_layer.norm_final, h));
    TOVU_ASSIGN(y, model::modulate(y, last.shift, last.scale));
    TOVU_ASSIGN(Tensor v, each_row(net.final_layer.linear, y));
    TOVU_ASSIGN(v, tensor::affine(v, dt, 0.0));
    TOVU_ASSIGN(x, tensor::add(x, v));
  }
  return x;
}

std::vector<model::ModelState*> flow_states(std::span<FrameGenerator* const> lines) {
  std::vector<model::ModelState*> states;
  for (FrameGenerator* g : lines) states.push_back(&g->flow_state);
  return states;
}

std::vector<model::ModelState*> codec_states(std::span<FrameGenerator* const> lines) {
  std::vector<model::ModelState*> states;
  for (FrameGenerator* g : lines) states.push_back(&g->codec_state);
  return states;
}

}  // namespace

TensorResult<std::vector<model::FlowLmStepResult>> step_flow_lines(
    std::span<FrameGenerator* const> lines, std::span<const Tensor> inputs) {
  std::vector<model::FlowLmStepResult> results(lines.size());
  if (lines.empty()) return results;
  const model::FlowLM& lm = lines.front()->flow_lm;
  TOVU_ASSIGN(const Tensor input, tensor::cat({inputs.begin(), inputs.end()}, 0));
  TOVU_ASSIGN(Tensor x, each_row(lm.input_linear, input));
  TOVU_ASSIGN(x, transformer_lines(lm.transformer, x, flow_states(lines)));
  TOVU_ASSIGN(x, model::layer_norm_forward(lm.out_norm, x));
  TOVU_ASSIGN(const Tensor h, tensor::select(x, 1, x.dim(1) - 1));
  TOVU_ASSIGN(const Tensor logits, each_row(lm.out_eos, h));
  TOVU_ASSIGN(const std::vector<float> logit, tensor::to_flat_vec<float>(logits));
  // Each line draws its noise from its own stream, after its logit and
  // before the flow network, as it would alone.
  std::vector<Tensor> noise;
  for (FrameGenerator* g : lines) {
    TOVU_ASSIGN(Tensor own,
                model::draw_frame_noise_from(1, lm.latent_dim, g->temperature, lm.noise_clamp,
                                             [g] { return g->noise.next(); }));
    noise.push_back(std::move(own));
  }
  TOVU_ASSIGN(const Tensor x0, tensor::cat(noise, 0));
  TOVU_ASSIGN(const Tensor cond, each_row(lm.flow_net.cond_embed, h));
  TOVU_ASSIGN(const Tensor latents, integrate_lines(lm.flow_net, lines, cond, x0));
  for (size_t i = 0; i < lines.size(); ++i) {
    TOVU_ASSIGN(results[i].latent, tensor::narrow(latents, 0, i, 1));
    // A NaN logit compares false: not the end.
    results[i].end_of_speech = logit[i] > lines[i]->eos_threshold;
  }
  return results;
}

TensorResult<std::vector<Tensor>> decode_lines(std::span<FrameGenerator* const> lines,
                                               std::span<const Tensor> latents,
                                               std::span<const uint64_t> steps) {
  std::vector<Tensor> frames(lines.size());
  if (lines.empty()) return frames;
  const model::FlowLM& lm = lines.front()->flow_lm;
  const model::Mimi& mimi = lines.front()->mimi;
  TOVU_ASSIGN(Tensor x, tensor::cat({latents.begin(), latents.end()}, 0));
  TOVU_ASSIGN(x, tensor::mul(x, lm.emb_std));
  TOVU_ASSIGN(x, tensor::add(x, lm.emb_mean));
  // A kernel-1 convolution over one time step is a product with its matrix.
  const Tensor& proj = mimi.output_proj;
  TOVU_ASSIGN(const Tensor matrix, tensor::reshape(proj, {proj.dim(0), proj.dim(1)}));
  TOVU_ASSIGN(x, tensor::linear(x, matrix));
  TOVU_ASSIGN(x, tensor::unsqueeze(x, 2));
  const std::vector<model::ModelState*> states = codec_states(lines);
  if (mimi.upsample) {
    TOVU_ASSIGN(x, mimi.upsample->forward_lines(x, states, steps));
  }
  // The decoder transformer's first output, as mimi_decode_step takes it.
  const model::MimiTransformer& codec = mimi.decoder_transformer;
  if (codec.output_projs.empty()) {
    return tensor::tensor_error("{} has no output", codec.transformer.name);
  }
  TOVU_ASSIGN(x, tensor::transpose(x, 1, 2));
  if (codec.input_proj) {
    TOVU_ASSIGN(x, each_row(*codec.input_proj, x));
  }
  TOVU_ASSIGN(x, transformer_lines(codec.transformer, x, states));
  if (codec.output_projs.front()) {
    TOVU_ASSIGN(x, each_row(*codec.output_projs.front(), x));
  }
  TOVU_ASSIGN(x, tensor::transpose(x, 1, 2));
  // The layers before the first residual block take a few steps through
  // large weights, which they read from memory: those run over every line
  // at once, reading each weight once. From there the steps are many and the
  // weights small, and each line's convolutions run on a core of their own.
  const model::LayerList& layers = mimi.decoder.layers;
  size_t shared = 0;
  for (; shared < layers.size(); ++shared) {
    if (dynamic_cast<const model::ConvResBlock*>(layers[shared].get())) break;
    TOVU_ASSIGN(x, layers[shared]->forward_lines(x, states, steps));
  }
  TOVU_TRY(for_each_line(lines.size(), [&](size_t i) -> TensorStatus {
    TOVU_ASSIGN(Tensor own, tensor::narrow(x, 0, i, 1));
    for (size_t l = shared; l < layers.size(); ++l) {
      TOVU_ASSIGN(own, layers[l]->forward(own, *states[i], steps[i]));
    }
    frames[i] = std::move(own);
    return {};
  }));
  return frames;
}

}  // namespace tovu::tts
