/*
 * Checks the flow network against a second computation written as plain loops. The helpers rebuild
 * a linear layer, SiLU, layer norm and scale-and-shift from the model's own weights, and
 * reference_flow chains them into the full integration. Two of the fixture's tests compare that
 * with compute_modulations followed by flow_net_integrate, so both sides get the same conditioning
 * and start vectors. The fixture builds a tiny model and lends out its network, while two tests at
 * the end cover the time embedding's norm and frequency table without a model.
 */
#include "tts/model/flow_net.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tensor/test_reference.h"
#include "tensor/views.h"
#include "tts/model/flow_lm.h"
#include "tts/model/testing/test_model.h"

namespace tovu::tts::model {
namespace {

using tensor::Tensor;
using tensor::test::must;
using Vec = std::vector<float>;

// Plain loops over the weights, written apart from the tensor layer.
Vec values(const Tensor& t) { return must(tensor::to_flat_vec<float>(t)); }

// The output width follows from the weight count: 12 weights and 4 inputs give 3 outputs. Output o
// reads the run of weights from o * in, as rows belong to outputs. x must not be empty, since its
// size is a divisor.
Vec linear(const Linear& layer, const Vec& x) {
  const Vec w = values(layer.weight);
  const size_t in = x.size(), out = w.size() / in;
  Vec y(out);
  for (size_t o = 0; o < out; ++o) {
    // Summing in double keeps the reference's own rounding small next to the test tolerance.
    double acc = layer.bias ? values(*layer.bias)[o] : 0.0;
    for (size_t i = 0; i < in; ++i) acc += double(w[o * in + i]) * x[i];
    y[o] = float(acc);
  }
  return y;
}

Vec silu(Vec x) {
  for (float& v : x) v = v / (1.0f + std::exp(-v));
  return x;
}

// The variance divides by n and eps sits inside the root, unlike the time embedding's norm, which
// divides by n - 1. For {1, 3} the mean is 2 and the variance 1, giving about -1 and 1 before
// weight and bias.
Vec layer_norm(const LayerNorm& norm, const Vec& x) {
  const Vec w = values(norm.weight), b = values(norm.bias);
  double mean = 0, var = 0;
  for (float v : x) mean += v;
  mean /= x.size();
  for (float v : x) var += (v - mean) * (v - mean);
  var /= x.size();
  Vec y(x.size());
  for (size_t i = 0; i < x.size(); ++i) {
    y[i] = float((x[i] - mean) / std::sqrt(var + norm.eps) * w[i] + b[i]);
  }
  return y;
}

// Parts are equal and counted from zero: of 6 values in 3 parts, part 1 is values 2 and 3. A
// remainder would be left out.
Vec slice(const Vec& v, size_t part, size_t parts) {
  const size_t n = v.size() / parts;
  return Vec(v.begin() + part * n, v.begin() + (part + 1) * n);
}

// x · (1 + scale) + shift.
Vec modulated(const Vec& x, const Vec& shift, const Vec& scale) {
  Vec y(x.size());
  for (size_t i = 0; i < x.size(); ++i) y[i] = x[i] * (1.0f + scale[i]) + shift[i];
  return y;
}

// The flow from x0 over one step per row of the time conditioning, each
// residual block gated unless `gated` is false.
Vec reference_flow(const FlowNet& net, const Vec& cond, const std::vector<Vec>& time_rows, Vec x,
                   bool gated = true) {
  // The steps share a unit interval, so 4 rows give 0.25. With no rows this is infinite but
  // unused, as the loop does not run and x comes back unchanged.
  const float dt = float(1.0 / double(time_rows.size()));
  for (const Vec& row : time_rows) {
    Vec s(row.size());
    for (size_t i = 0; i < s.size(); ++i) s[i] = row[i] + cond[i];
    s = silu(s);
    Vec h = linear(net.input_proj, x);
    for (const FlowResBlock& block : net.res_blocks) {
      // The modulation output holds shift, scale and gate in that order, each a third. Scale and
      // shift act before the two-layer MLP, the gate after it.
      const Vec m = linear(block.adaln_modulation, s);
      Vec y = modulated(layer_norm(block.in_ln, h), slice(m, 0, 3), slice(m, 1, 3));
      y = linear(block.mlp2, silu(linear(block.mlp0, y)));
      const Vec gate = slice(m, 2, 3);
      for (size_t i = 0; i < h.size(); ++i) h[i] += (gated ? gate[i] : 1.0f) * y[i];
    }
    // The final layer has no gate, so its modulation splits into halves.
    const Vec m = linear(net.final_layer.adaln_modulation, s);
    const Vec v = linear(net.final_layer.linear,
                         modulated(layer_norm(net.final_layer.norm_final, h), slice(m, 0, 2),
                                   slice(m, 1, 2)));
    // An Euler step: the next row computes its velocity from the x updated here, so the order of
    // the rows matters.
    for (size_t i = 0; i < x.size(); ++i) x[i] += v[i] * dt;
  }
  return x;
}

Vec random_vec(size_t n, uint32_t seed) { return values(tensor::test::random_tensor({n}, seed)); }

// The width is passed separately because zero rows must still give the shape [0, width].
Tensor rows_tensor(const std::vector<Vec>& rows, size_t width) {
  Vec flat;
  for (const Vec& r : rows) flat.insert(flat.end(), r.begin(), r.end());
  return must(tensor::from_vector(flat, {rows.size(), width}));
}

// The allowance grows with the expected value: at 9 a tolerance of 1e-4 permits 1e-3. A tolerance
// of 0 demands equality.
void expect_near_all(const Vec& got, const Vec& want, float tolerance) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_NEAR(got[i], want[i], tolerance * (1.0f + std::fabs(want[i]))) << "at " << i;
  }
}

class FlowNetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = testing::test_model_config(testing::TestModelSize::Tiny);
    flow_lm_ = must(build_flow_lm(config_.flow_lm, config_.mimi.quantizer.dimension,
                                  testing::test_model_scope(config_, 3, tensor::DType::F32)));
  }

  size_t width() const { return config_.flow_lm.flow.dim; }
  size_t latent() const { return config_.mimi.quantizer.dimension; }
  const FlowNet& net() const { return flow_lm_.flow_net; }

  Config config_;
  FlowLM flow_lm_;
};

TEST_F(FlowNetTest, IntegratesEveryFlowStepAgainstADirectComputation) {
  const Vec cond = random_vec(width(), 11), x0 = random_vec(latent(), 12);
  for (size_t steps : {0u, 1u, 4u}) {
    SCOPED_TRACE(steps);
    std::vector<Vec> rows;
    // A different seed per step gives the rows different values, so using them in the wrong order
    // would change the result.
    for (size_t m = 0; m < steps; ++m) rows.push_back(random_vec(width(), 20 + m));
    const ModulationTables tables = must(compute_modulations(
        net(), must(tensor::from_vector(cond, {1, width()})), rows_tensor(rows, width())));
    ASSERT_EQ(tables.size(), steps);
    for (const auto& step : tables) {
      // One entry per residual block, then one for the final layer, which is the entry without a
      // gate.
      ASSERT_EQ(step.size(), net().res_blocks.size() + 1);
      EXPECT_TRUE(step.front().gate.has_value());
      EXPECT_FALSE(step.back().gate.has_value());
      EXPECT_EQ(step.front().shift.shape(), (tensor::Shape{1, width()}));
    }
    const Tensor x = must(
        flow_net_integrate(net(), tables, must(tensor::from_vector(x0, {1, latent()}))));
    // No step returns the start value itself.
    expect_near_all(values(x), reference_flow(net(), cond, rows, x0), steps == 0 ? 0.0f : 1e-4f);
  }
}

TEST_F(FlowNetTest, ABlockWithoutGateAddsItsOutputWhole) {
  const Vec cond = random_vec(width(), 5), row = random_vec(width(), 6), x0 = random_vec(latent(), 7);
  ModulationTables tables = must(compute_modulations(
      net(), must(tensor::from_vector(cond, {1, width()})), rows_tensor({row}, width())));
  // The loop stops before the last entry, which belongs to the final layer and has no gate to
  // clear.
  for (size_t b = 0; b < net().res_blocks.size(); ++b) tables[0][b].gate.reset();
  const Tensor x =
      must(flow_net_integrate(net(), tables, must(tensor::from_vector(x0, {1, latent()}))));
  expect_near_all(values(x), reference_flow(net(), cond, {row}, x0, false), 1e-4f);
}

TEST_F(FlowNetTest, AStepListOfTheWrongLengthFails) {
  ModulationTables tables = must(compute_modulations(
      net(), must(tensor::zeros({1, width()})), must(tensor::zeros({1, width()}))));
  // What remains has an entry for each residual block but none for the final layer.
  tables[0].pop_back();
  EXPECT_FALSE(flow_net_integrate(net(), tables, must(tensor::zeros({1, latent()}))).ok());
}

TEST_F(FlowNetTest, TimeEmbeddingMatchesADirectComputationForBothTimeShapes) {
  const TimeEmbedder& embedder = net().time_embed[1];
  const Vec times = {0.0f, 0.25f, 1.0f};
  const Vec freqs = values(embedder.freqs), alpha = values(embedder.alpha);
  const Tensor flat = must(time_embed_forward(embedder, must(tensor::from_vector(times, {3}))));
  const Tensor column =
      must(time_embed_forward(embedder, must(tensor::from_vector(times, {3, 1}))));
  ASSERT_EQ(flat.shape(), (tensor::Shape{3, width()}));
  // Exact equality: times shaped [3] and [3, 1] must give the same values bit for bit.
  EXPECT_EQ(values(flat), values(column));
  for (size_t r = 0; r < times.size(); ++r) {
    // The 256 features are 128 cosines followed by the 128 sines of the same angles.
    Vec e(256);
    for (size_t k = 0; k < 128; ++k) {
      e[k] = std::cos(times[r] * freqs[k]);
      e[128 + k] = std::sin(times[r] * freqs[k]);
    }
    Vec y = linear(embedder.mlp2, silu(linear(embedder.mlp0, e)));
    double mean = 0, var = 0;
    for (float v : y) mean += v;
    mean /= y.size();
    for (float v : y) var += (v - mean) * (v - mean);
    var /= y.size() - 1;
    // The mean serves the variance alone and is not subtracted from y here.
    for (size_t i = 0; i < y.size(); ++i) y[i] = float(y[i] / std::sqrt(var + 1e-5) * alpha[i]);
    expect_near_all(values(must(tensor::select(flat, 0, r))), y, 1e-4f);
  }
}

TEST(TimeEmbedNorm, DividesByTheUnbiasedVarianceWithoutCentringX) {
  // The mean of {1, 3} is 2 and the squared deviations sum to 2, so dividing by n - 1 = 1 gives a
  // variance of 2 and a divisor of √2. Dividing by n would give 1.
  const Tensor y = must(time_embed_norm(must(tensor::ones({2})), 1e-12,
                                        must(tensor::from_vector(Vec{1.0f, 3.0f}, {1, 2}))));
  expect_near_all(values(y), {1.0f / std::sqrt(2.0f), 3.0f / std::sqrt(2.0f)}, 1e-6f);
}

TEST(TimeFrequencies, StartAtOneAndFallGeometricallyOver128Values) {
  for (float period : {10000.0f, 100.0f}) {
    const Vec f = values(must(time_frequencies(period)));
    ASSERT_EQ(f.size(), 128u);
    EXPECT_EQ(f[0], 1.0f);
    // The logarithm is taken in float and the product in double before rounding. The check on the
    // last value is exact, so another order could miss it by a bit.
    const float c = float(double(std::log(period)) * (-1.0 / 128.0));
    EXPECT_EQ(f[127], std::exp(127.0f * c));
    // Halfway the exponent is -64/128, giving 1/√period: 0.01 for 10000 and 0.1 for 100.
    EXPECT_NEAR(f[64], 1.0f / std::sqrt(period), 1e-6f);
  }
}

}  // namespace
}  // namespace tovu::tts::model
