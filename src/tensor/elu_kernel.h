#pragma once

#include <cmath>
#include <cstddef>

// The ELU over dense runs: a portable form and an AVX2/FMA form chosen at run
// time. Both give, value for value, the bits of the scalar form below.
namespace tovu::tensor::kernels {

inline float elu_value(float v, float alpha) { return v > 0.0f ? v : alpha * (std::exp(v) - 1.0f); }

// out[i] = elu_value(x[i], alpha) for i in [0, n).
using EluRun = void (*)(const float* x, size_t n, float alpha, float* out);

void elu_portable(const float* x, size_t n, float alpha, float* out);
// Only to be called when cpu_has_avx2(). Its exponential repeats the C
// library's expf step by step (the table-and-polynomial method computed in
// double, as its FMA build does), so the values stay those of elu_value.
void elu_avx2(const float* x, size_t n, float alpha, float* out);

EluRun best_elu();

}  // namespace tovu::tensor::kernels
