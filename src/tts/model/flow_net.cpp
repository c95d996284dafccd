/*
 * Turns noise into a latent by following a learned velocity in equal time steps. Flow times are
 * embedded first, and compute_modulations then combines them with the condition into shift, scale
 * and gate tables, one row of entries per flow step. flow_net_integrate walks those tables in
 * order, running the residual blocks and the final layer once per step to get a velocity. The two
 * functions share a fixed layout: residual block entries in block order, then the final layer's.
 */
#include "tts/model/flow_net.h"

#include <fmt/format.h>

#include <cmath>
#include <utility>

#include "tensor/elementwise.h"
#include "tensor/reduce.h"
#include "tensor/views.h"

namespace tovu::tts::model {
namespace {

using tensor::Tensor;
using tensor::TensorResult;

// Each frequency gives a cosine and a sine, hence the 256 inputs of mlp0. time_frequencies writes
// 128 again as a literal in its exponent, so the two must change together.
constexpr size_t kTimeFrequencies = 128;

TensorResult<TimeEmbedder> build_time_embedder(size_t width, const Tensor& freqs,
                                               const WeightScope& scope) {
  TimeEmbedder embedder;
  TOVU_ASSIGN(embedder.mlp0,
              build_linear(2 * kTimeFrequencies, width, push_weight_prefix(scope, "mlp.0")));
  // The number skips from 0 to 2 because the activation between the two layers has no weights;
  // time_embed_forward applies it.
  TOVU_ASSIGN(embedder.mlp2, build_linear(width, width, push_weight_prefix(scope, "mlp.2")));
  TOVU_ASSIGN(embedder.alpha, get_weight(push_weight_prefix(scope, "mlp.3"), "alpha", {width}));
  embedder.eps = 1e-5;
  embedder.freqs = freqs;
  return embedder;
}

TensorResult<FlowResBlock> build_res_block(size_t width, const WeightScope& scope) {
  FlowResBlock block;
  TOVU_ASSIGN(block.in_ln, build_layer_norm(width, 1e-6, true, push_weight_prefix(scope, "in_ln")));
  TOVU_ASSIGN(block.mlp0, build_linear(width, width, push_weight_prefix(scope, "mlp.0")));
  TOVU_ASSIGN(block.mlp2, build_linear(width, width, push_weight_prefix(scope, "mlp.2")));
  // One layer yields all three parameters side by side, and split_row later cuts them apart in the
  // order shift, scale, gate.
  TOVU_ASSIGN(block.adaln_modulation,
              build_linear(width, 3 * width, push_weight_prefix(scope, "adaLN_modulation.1")));
  return block;
}

TensorResult<FlowFinalLayer> build_final_layer(size_t width, size_t latent_dim,
                                               const WeightScope& scope) {
  FlowFinalLayer layer;
  // The false flag asks for a norm without weights of its own, so shift and scale come only from
  // the modulation.
  TOVU_ASSIGN(layer.norm_final,
              build_layer_norm(width, 1e-6, false, push_weight_prefix(scope, "norm_final")));
  TOVU_ASSIGN(layer.linear, build_linear(width, latent_dim, push_weight_prefix(scope, "linear")));
  TOVU_ASSIGN(layer.adaln_modulation,
              build_linear(width, 2 * width, push_weight_prefix(scope, "adaLN_modulation.1")));
  return layer;
}

// Row `row` of m [N, parts · n], cut into `parts` column blocks of [1, n].
TensorResult<std::vector<Tensor>> split_row(const Tensor& m, size_t row, size_t parts) {
  // narrow keeps the row axis, so each part stays [1, n] and can broadcast over a batch. With 12
  // columns and 3 parts, n is 4 and the parts start at columns 0, 4 and 8.
  TOVU_ASSIGN(Tensor r, tensor::narrow(m, 0, row, 1));
  const size_t n = r.dim(1) / parts;
  std::vector<Tensor> out;
  for (size_t p = 0; p < parts; ++p) {
    TOVU_ASSIGN(Tensor part, tensor::narrow(r, 1, p * n, n));
    out.push_back(std::move(part));
  }
  return out;
}

}  // namespace

TensorResult<Tensor> time_frequencies(float max_period) {
  // The logarithm in f32, the factor formed in f64 and applied in f32.
  const double c = static_cast<double>(std::log(max_period)) * (-1.0 / 128.0);
  const float cf = static_cast<float>(c);
  std::vector<float> freqs(kTimeFrequencies);
  for (size_t k = 0; k < kTimeFrequencies; ++k) {
    freqs[k] = std::exp(static_cast<float>(k) * cf);
  }
  return tensor::from_vector(freqs, {kTimeFrequencies});
}

TensorResult<FlowNet> build_flow_net(size_t width, size_t depth, size_t d_model, size_t latent_dim,
                                     float max_period, const WeightScope& scope) {
  FlowNet net;
  // The frequencies depend only on max_period, so one computation serves both embedders.
  TOVU_ASSIGN(Tensor freqs, time_frequencies(max_period));
  // Always two embedders, whatever the configuration: the start and end time.
  for (size_t i = 0; i < 2; ++i) {
    TOVU_ASSIGN(TimeEmbedder embedder,
                build_time_embedder(width, freqs,
                                    push_weight_prefix(scope, fmt::format("time_embed.{}", i))));
    net.time_embed.push_back(std::move(embedder));
  }
  TOVU_ASSIGN(net.cond_embed,
              build_linear(d_model, width, push_weight_prefix(scope, "cond_embed")));
  TOVU_ASSIGN(net.input_proj,
              build_linear(latent_dim, width, push_weight_prefix(scope, "input_proj")));
  for (size_t i = 0; i < depth; ++i) {
    TOVU_ASSIGN(FlowResBlock block,
                build_res_block(width, push_weight_prefix(scope, fmt::format("res_blocks.{}", i))));
    net.res_blocks.push_back(std::move(block));
  }
  TOVU_ASSIGN(net.final_layer,
              build_final_layer(width, latent_dim, push_weight_prefix(scope, "final_layer")));
  // Matches the two embedders built above; a caller that averages their outputs relies on this
  // number.
  net.num_time_conds = 2;
  return net;
}

// For x = [1, 3] the mean is 2, the squares add up to 2 and n - 1 is 1, so the variance is 2. The
// result is about [0.707, 2.121] times alpha, with x itself not centred.
TensorResult<Tensor> time_embed_norm(const Tensor& alpha, double eps, const Tensor& x) {
  TOVU_TRY(tensor::expect_dtype(x, tensor::DType::F32, "time_embed_norm"));
  if (x.rank() == 0) return tensor::tensor_error("time_embed_norm: a tensor without axes");
  const size_t axis = x.rank() - 1;
  const double n = static_cast<double>(x.dim(axis));
  TOVU_ASSIGN(Tensor mean, tensor::mean(x, axis, true));
  TOVU_ASSIGN(Tensor centred, tensor::sub(x, mean));
  TOVU_ASSIGN(Tensor squares, tensor::mul(centred, centred));
  TOVU_ASSIGN(Tensor total, tensor::sum(squares, axis, true));
  // The unbiased variance: divided by n - 1.
  TOVU_ASSIGN(Tensor var, tensor::affine(total, 1.0 / (n - 1.0), 0.0));
  // For a row of equal values the variance is zero, and eps is what keeps the reciprocal finite.
  TOVU_ASSIGN(Tensor shifted, tensor::affine(var, 1.0, eps));
  TOVU_ASSIGN(Tensor root, tensor::sqrt(shifted));
  TOVU_ASSIGN(Tensor inverse, tensor::recip(root));
  TOVU_ASSIGN(Tensor y, tensor::mul(x, inverse));
  return tensor::mul(y, alpha);
}

TensorResult<Tensor> time_embed_forward(const TimeEmbedder& embedder, const Tensor& t) {
  Tensor times = t;
  // Times of shape [N] become [N, 1], so that the product with the 128 frequencies broadcasts to
  // [N, 128].
  if (times.rank() == 1) {
    TOVU_ASSIGN(times, tensor::unsqueeze(times, 1));
  }
  TOVU_ASSIGN(Tensor angles, tensor::mul(times, embedder.freqs));
  TOVU_ASSIGN(Tensor cosines, tensor::cos(angles));
  TOVU_ASSIGN(Tensor sines, tensor::sin(angles));
  // Cosines come before sines. The weights of mlp0 are tied to this column order, so swapping the
  // halves would give a wrong embedding without any error.
  TOVU_ASSIGN(Tensor e, tensor::cat({cosines, sines}, angles.rank() - 1));
  TOVU_ASSIGN(e, linear_forward(embedder.mlp0, e));
  TOVU_ASSIGN(e, tensor::silu(e));
  TOVU_ASSIGN(e, linear_forward(embedder.mlp2, e));
  return time_embed_norm(embedder.alpha, embedder.eps, e);
}

TensorResult<ModulationTables> compute_modulations(const FlowNet& flow_net, const Tensor& cond,
                                                   const Tensor& time_conditioning) {
  if (time_conditioning.rank() == 0) {
    return tensor::tensor_error("compute_modulations: time conditioning without axes");
  }
  const size_t steps = time_conditioning.dim(0);
  ModulationTables tables(steps);
  // No flow step: nothing to modulate.
  if (steps == 0) return tables;
  // The single condition row is added to every time row, so the steps differ only by their time.
  TOVU_ASSIGN(Tensor sum, tensor::add(time_conditioning, cond));
  TOVU_ASSIGN(Tensor s, tensor::silu(sum));
  // The outer loop runs over blocks and the inner one over steps, so each linear layer runs once
  // for all steps. Each tables[i] still fills up in block order, which flow_net_integrate relies
  // on when it indexes by block.
  for (const FlowResBlock& block : flow_net.res_blocks) {
    TOVU_ASSIGN(Tensor m, linear_forward(block.adaln_modulation, s));
    for (size_t i = 0; i < steps; ++i) {
      TOVU_ASSIGN(std::vector<Tensor> parts, split_row(m, i, 3));
      tables[i].push_back(Modulation{parts[0], parts[1], parts[2]});
    }
  }
  // This must follow the block loop, because the final layer's entry is looked up as the last one
  // of each step. It has two parts and leaves the gate empty.
  TOVU_ASSIGN(Tensor m, linear_forward(flow_net.final_layer.adaln_modulation, s));
  for (size_t i = 0; i < steps; ++i) {
    TOVU_ASSIGN(std::vector<Tensor> parts, split_row(m, i, 2));
    tables[i].push_back(Modulation{parts[0], parts[1], std::nullopt});
  }
  return tables;
}

TensorResult<Tensor> flow_net_integrate(const FlowNet& flow_net, const ModulationTables& tables,
                                        const Tensor& x0) {
  const size_t blocks = flow_net.res_blocks.size();
  // Four steps give dt = 0.25. With no steps this is infinite but never used: the loop is skipped
  // and x0 comes back unchanged.
  const double dt = 1.0 / static_cast<double>(tables.size());
  Tensor x = x0;
  for (const std::vector<Modulation>& step : tables) {
    // Tables made for a network of another depth are rejected here, before step[b] or step[blocks]
    // could read out of range.
    if (step.size() != blocks + 1) {
      return tensor::tensor_error("flow_net_integrate: {} modulations for {} residual blocks",
                                  step.size(), blocks);
    }
    // The hidden vector is projected afresh from the current x at each step; only x carries over
    // from one step to the next.
    TOVU_ASSIGN(Tensor h, linear_forward(flow_net.input_proj, x));
    for (size_t b = 0; b < blocks; ++b) {
      const FlowResBlock& block = flow_net.res_blocks[b];
      const Modulation& mod = step[b];
      TOVU_ASSIGN(Tensor y, layer_norm_forward(block.in_ln, h));
      TOVU_ASSIGN(y, modulate(y, mod.shift, mod.scale));
      TOVU_ASSIGN(y, linear_forward(block.mlp0, y));
      TOVU_ASSIGN(y, tensor::silu(y));
      TOVU_ASSIGN(y, linear_forward(block.mlp2, y));
      // The gate scales what the block adds to h, so a gate of zero passes h through unchanged.
      if (mod.gate) {
        TOVU_ASSIGN(y, tensor::mul(*mod.gate, y));
      }
      TOVU_ASSIGN(h, tensor::add(h, y));
    }
    const Modulation& last = step[blocks];
    TOVU_ASSIGN(Tensor y, layer_norm_forward(flow_net.final_layer.norm_final, h));
    TOVU_ASSIGN(y, modulate(y, last.shift, last.scale));
    // The final layer maps back to the latent width, so the velocity has the same shape as x and
    // can be added to it.
    TOVU_ASSIGN(Tensor v, linear_forward(flow_net.final_layer.linear, y));
    TOVU_ASSIGN(Tensor dv, tensor::affine(v, dt, 0.0));
    TOVU_ASSIGN(x, tensor::add(x, dv));
  }
  return x;
}

}  // namespace tovu::tts::model
