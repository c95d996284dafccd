/*
 * Draws standard normals from a generator held per thread and fills f32 tensors with them, scaled
 * and shifted. A generator lives as long as its thread, so its draw count runs on across calls and
 * tensors.
 */
#include "tensor/random.h"

#include <cmath>
#include <random>

namespace tovu::tensor {
namespace {

// Draws between two seedings from the operating system.
constexpr uint64_t kReseedDraws = uint64_t{1} << 16;

class ThreadGenerator {
 public:
  double normal() {
    // The count starts at 0, so the engine is seeded before its first draw, then again before draw
    // 65536 counted from 0.
    if (draws_++ % kReseedDraws == 0) reseed();
    return dist_(engine_);
  }

 private:
  void reseed() {
    std::random_device device;
    std::seed_seq seq{device(), device(), device(), device(),
                      device(), device(), device(), device()};
    engine_.seed(seq);
    // Drops any value the distribution kept from the old engine state.
    dist_.reset();
  }

  std::mt19937_64 engine_;
  std::normal_distribution<double> dist_;
  uint64_t draws_ = 0;
};

}  // namespace

double standard_normal() {
  thread_local ThreadGenerator generator;
  return generator.normal();
}

TensorResult<Tensor> randn(const Shape& shape, float mean, float std) {
  if (!std::isfinite(std)) {
    return tensor_error("variation parameter is non-finite in (log)normal distribution");
  }
  TOVU_ASSIGN(Tensor out, Tensor::uninitialized(DType::F32, shape));
  float* p = out.mutable_data<float>();
  for (size_t i = 0, n = out.numel(); i < n; ++i) {
    p[i] = mean + std * static_cast<float>(standard_normal());
  }
  return out;
}

}  // namespace tovu::tensor
