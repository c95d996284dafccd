#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "tensor/tensor.h"
#include "tts/model/linear.h"
#include "tts/model/mlp.h"
#include "tts/model/weight_scope.h"

// The flow network: it carries Gaussian noise to the next latent frame by
// integrating a velocity field over a few flow steps, each residual block
// modulated by the flow language model's output and the flow-step time.
namespace tovu::tts::model {

// Sinusoidal embedding of one flow-step time, through a small MLP and a
// scale-only normalisation.
struct TimeEmbedder {
  Linear mlp0;           // 256 → W
  Linear mlp2;           // W → W
  tensor::Tensor alpha;  // [W], the normalisation's scale
  double eps = 1e-5;
  // [128] f32, computed once at load.
  tensor::Tensor freqs;
};

struct FlowResBlock {
  LayerNorm in_ln;
  Linear mlp0;              // W → W
  Linear mlp2;              // W → W
  Linear adaln_modulation;  // W → 3W: shift, scale, gate
};

struct FlowFinalLayer {
  LayerNorm norm_final;     // no learned parameters
  Linear linear;            // W → L
  Linear adaln_modulation;  // W → 2W: shift, scale
};

struct FlowNet {
  std::vector<TimeEmbedder> time_embed;
  Linear cond_embed;  // D → W
  Linear input_proj;  // L → W
  std::vector<FlowResBlock> res_blocks;
  FlowFinalLayer final_layer;
  // How many time embeddings the caller averages into one condition row.
  size_t num_time_conds = 2;
};

// One adaptive normalisation's parameters for one flow step, each [1, W].
// Residual blocks have a gate; the final layer has none.
struct Modulation {
  tensor::Tensor shift;
  tensor::Tensor scale;
  std::optional<tensor::Tensor> gate;
};

// One entry per flow step, each holding one Modulation per residual block and
// then the final layer's.
using ModulationTables = std::vector<std::vector<Modulation>>;

// Looks up the flow network's weights under `scope` ("flow_lm.flow_net"):
// the two time embedders, cond_embed, input_proj, `depth` residual blocks and
// the final layer, in that order. `d_model` is the flow language model's
// width, `latent_dim` the latent width, `max_period` the period the time
// frequencies derive from.
tensor::TensorResult<FlowNet> build_flow_net(size_t width, size_t depth, size_t d_model,
                                             size_t latent_dim, float max_period,
                                             const WeightScope& scope);

// The 128 time frequencies exp(k · ln(max_period) / -128), k = 0 .. 127.
tensor::TensorResult<tensor::Tensor> time_frequencies(float max_period);

// The embedding of the times t ([N] or [N, 1]): [N, W].
tensor::TensorResult<tensor::Tensor> time_embed_forward(const TimeEmbedder& embedder,
                                                        const tensor::Tensor& t);

// x / sqrt(unbiased variance of x + eps) · alpha over the last axis. The mean
// enters only the variance; it is not subtracted from x.
tensor::TensorResult<tensor::Tensor> time_embed_norm(const tensor::Tensor& alpha, double eps,
                                                     const tensor::Tensor& x);

// The modulations of every flow step from the condition `cond` [1, W] and the
// time conditioning [N, W]: one batched linear per block over all N rows,
// then sliced per step.
tensor::TensorResult<ModulationTables> compute_modulations(const FlowNet& flow_net,
                                                           const tensor::Tensor& cond,
                                                           const tensor::Tensor& time_conditioning);

// Euler integration from x0 [B, L] over the steps of `tables`: each step adds
// the velocity times 1/N.
tensor::TensorResult<tensor::Tensor> flow_net_integrate(const FlowNet& flow_net,
                                                        const ModulationTables& tables,
                                                        const tensor::Tensor& x0);

}  // namespace tovu::tts::model
