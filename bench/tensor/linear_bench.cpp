// One-row linear layers at the sizes of the speech model (width 1024,
// feed-forward 4096, 24 layers: attention in/out projections and the two
// feed-forward layers), with f32 and 16-bit stored weights, on 1 and 2
// threads. Each pass reads every weight once, so its speed is bounded by
// memory bandwidth; the machine's streaming read bandwidth is measured in the
// same run, interleaved with the passes, for comparison.
//
// Then products of several rows at the shapes of the codec's convolutions
// with their taps gathered (input steps by weight rows by row length, as the
// layers of one frame give them; the longer ones run over the input as it
// lies instead, as convolutions) and of a chunk's text (20 positions through
// the flow model's layers), bf16 weights, on 1 and 2 threads: their GFLOP/s
// beside OpenBLAS's sgemm on the same shapes with the weights widened to f32
// (the kernel set it runs is printed; OPENBLAS_CORETYPE chooses another).
#include <cblas.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include "tensor/linalg.h"
#include "tensor/tensor.h"
#include "tensor/thread_pool.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

using tovu::tensor::DType;
using tovu::tensor::Tensor;

constexpr size_t kWidth = 1024;
constexpr size_t kFeedForward = 4096;
constexpr size_t kLayers = 24;
constexpr size_t kStreamBytes = size_t{1} << 30;
constexpr int kRounds = 9;

template <typename R>
auto must(R&& r) {
  if (!r) {
    fmt::print(stderr, "linear_bench: {}\n", r.error().message());
    std::exit(1);
  }
  return std::forward<R>(r).value();
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) float sum_avx2(const float* p, size_t n) {
  __m256 a = _mm256_setzero_ps(), b = a, c = a, d = a;
  for (size_t i = 0; i + 32 <= n; i += 32) {
    a = _mm256_add_ps(a, _mm256_load_ps(p + i));
    b = _mm256_add_ps(b, _mm256_load_ps(p + i + 8));
    c = _mm256_add_ps(c, _mm256_load_ps(p + i + 16));
    d = _mm256_add_ps(d, _mm256_load_ps(p + i + 24));
  }
  float out[8];
  _mm256_storeu_ps(out, _mm256_add_ps(_mm256_add_ps(a, b), _mm256_add_ps(c, d)));
  return out[0] + out[1] + out[2] + out[3] + out[4] + out[5] + out[6] + out[7];
}
#endif

float sum_portable(const float* p, size_t n) {
  float s[8] = {};
  for (size_t i = 0; i + 8 <= n; i += 8) {
    for (int j = 0; j < 8; ++j) s[j] += p[i + j];
  }
  return s[0] + s[1] + s[2] + s[3] + s[4] + s[5] + s[6] + s[7];
}

// Reads the whole buffer once, split into chunks over the tensor layer's threads.
double stream_read_seconds(const Tensor& buffer) {
#if defined(__x86_64__)
  static const auto sum = __builtin_cpu_supports("avx2") ? sum_avx2 : sum_portable;
#else
  static const auto sum = sum_portable;
#endif
  const size_t n = buffer.numel();
  const size_t chunks = 64;
  const size_t chunk = n / chunks;
  std::vector<float> partial(chunks);
  const float* p = buffer.data<float>();
  auto start = std::chrono::steady_clock::now();
  tovu::tensor::parallel_for(chunks, [&](size_t i) { partial[i] = sum(p + i * chunk, chunk); });
  double s = seconds_since(start);
  volatile float keep = partial[0];
  (void)keep;
  return s;
}

struct Layer {
  Tensor in_proj, out_proj, linear1, linear2;
};

std::vector<Layer> make_layers(DType dtype, uint32_t seed) {
  auto random = [&](size_t rows, size_t cols) {
    Tensor t = must(Tensor::uninitialized(DType::F32, {rows, cols}));
    float* p = t.mutable_data<float>();
    for (size_t i = 0; i < rows * cols; ++i) {
      seed ^= seed << 13;
      seed ^= seed >> 17;
      seed ^= seed << 5;
      p[i] = static_cast<float>(seed) * (2.0f / 4294967296.0f) - 1.0f;
    }
    return dtype == DType::F32 ? t : must(tovu::tensor::to_dtype(t, dtype));
  };
  std::vector<Layer> layers;
  for (size_t i = 0; i < kLayers; ++i) {
    layers.push_back({random(3 * kWidth, kWidth), random(kWidth, kWidth),
                      random(kFeedForward, kWidth), random(kWidth, kFeedForward)});
  }
  return layers;
}

size_t weight_bytes(const std::vector<Layer>& layers) {
  size_t bytes = 0;
  for (const Layer& l : layers) {
    for (const Tensor* t : {&l.in_proj, &l.out_proj, &l.linear1, &l.linear2}) {
      bytes += t->numel() * tovu::tensor::dtype_size(t->dtype());
    }
  }
  return bytes;
}

double linear_pass_seconds(const std::vector<Layer>& layers, const Tensor& x, const Tensor& h) {
  auto start = std::chrono::steady_clock::now();
  for (const Layer& l : layers) {
    must(tovu::tensor::linear(x, l.in_proj));
    must(tovu::tensor::linear(x, l.out_proj));
    must(tovu::tensor::linear(x, l.linear1));
    must(tovu::tensor::linear(h, l.linear2));
  }
  return seconds_since(start);
}

// The same pass through OpenBLAS's matrix-vector product, for comparison.
double sgemv_pass_seconds(const std::vector<Layer>& layers, const Tensor& x, const Tensor& h,
                          std::vector<float>& y) {
  auto start = std::chrono::steady_clock::now();
  for (const Layer& l : layers) {
    for (const Tensor* w : {&l.in_proj, &l.out_proj, &l.linear1, &l.linear2}) {
      const Tensor& in = w == &l.linear2 ? h : x;
      const int n = static_cast<int>(w->dim(0)), k = static_cast<int>(w->dim(1));
      cblas_sgemv(CblasRowMajor, CblasNoTrans, n, k, 1.0f, w->data<float>(), k, in.data<float>(), 1,
                  0.0f, y.data(), 1);
    }
  }
  return seconds_since(start);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Shape {
  const char* name;
  size_t m, n, k;
};

constexpr Shape kShapes[] = {
    {"codec res block 512, conv 1", 16, 256, 1536}, {"codec res block 512, conv 2", 16, 512, 256},
    {"codec upsampling 512 -> 256", 16, 3072, 512}, {"codec res block 256, conv 1", 96, 128, 768},
    {"codec res block 256, conv 2", 96, 256, 128},  {"codec upsampling 256 -> 128", 96, 1280, 256},
    {"codec res block 128, conv 1", 480, 64, 384},  {"codec res block 128, conv 2", 480, 128, 64},
    {"codec upsampling 128 -> 64", 480, 512, 128},  {"codec res block 64, conv 1", 1920, 32, 192},
    {"codec res block 64, conv 2", 1920, 64, 32},   {"codec last convolution", 1920, 1, 448},
    {"text, attention in", 20, 3072, 1024},         {"text, attention out", 20, 1024, 1024},
    {"text, feed-forward 1", 20, 4096, 1024},       {"text, feed-forward 2", 20, 1024, 4096},
};

// The best of several calls of `run`, in seconds: the calls are short, and on
// a shared machine the best one is the one nothing interrupted.
template <typename Run>
double best_seconds(Run run) {
  double best = 1e30;
  for (int i = 0; i < 30; ++i) {
    const auto start = std::chrono::steady_clock::now();
    run();
    best = std::min(best, seconds_since(start));
  }
  return best;
}

void products_of_several_rows() {
  fmt::print("\nproducts of several rows, bf16 weights (OpenBLAS: f32 weights, kernels for {}):\n",
             openblas_get_corename());
  for (size_t threads : {1, 2}) {
    tovu::tensor::set_thread_count(threads);
    openblas_set_num_threads(static_cast<int>(threads));
    fmt::print("\n{} thread{}:          shape (m x n x k)    ours GFLOP/s   OpenBLAS GFLOP/s\n",
               threads, threads == 1 ? "" : "s");
    uint32_t seed = 7;
    for (const Shape& s : kShapes) {
      auto random = [&](size_t rows, size_t cols) {
        Tensor t = must(Tensor::uninitialized(DType::F32, {rows, cols}));
        float* p = t.mutable_data<float>();
        for (size_t i = 0; i < rows * cols; ++i) {
          seed = seed * 1664525u + 1013904223u;
          p[i] = static_cast<float>(seed >> 8) * (2.0f / 16777216.0f) - 1.0f;
        }
        return t;
      };
      const Tensor x = random(s.m, s.k);
      const Tensor wide = random(s.n, s.k);
      const Tensor w = must(tovu::tensor::to_dtype(wide, DType::BF16));
      std::vector<float> y(s.m * s.n);
      const double ours = best_seconds([&] { must(tovu::tensor::linear(x, w)); });
      const double blas = best_seconds([&] {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(s.m),
                    static_cast<int>(s.n), static_cast<int>(s.k), 1.0f, x.data<float>(),
                    static_cast<int>(s.k), wide.data<float>(), static_cast<int>(s.k), 0.0f,
                    y.data(), static_cast<int>(s.n));
      });
      const double flops = 2.0 * static_cast<double>(s.m * s.n * s.k);
      fmt::print("  {:<30} {:5} x {:5} x {:5}   {:7.1f}        {:7.1f}\n", s.name, s.m, s.n, s.k,
                 flops / ours / 1e9, flops / blas / 1e9);
    }
  }
}

}  // namespace

int main() {
  const Tensor stream = must(tovu::tensor::ones({kStreamBytes / sizeof(float)}));
  const Tensor x = must(tovu::tensor::ones({1, kWidth}));
  const Tensor h = must(tovu::tensor::ones({1, kFeedForward}));
  std::vector<float> y(kFeedForward);
  struct Form {
    const char* name;
    std::vector<Layer> layers;
    bool openblas;
  };
  std::vector<Form> forms;
  forms.push_back({"f32", make_layers(DType::F32, 1), false});
  forms.push_back({"f16", make_layers(DType::F16, 2), false});
  forms.push_back({"bf16", make_layers(DType::BF16, 3), false});
  forms.push_back({"f32 via OpenBLAS sgemv", {}, true});

  fmt::print("one-row linear layers: {} layers of width {}, feed-forward {}; {} rounds each\n",
             kLayers, kWidth, kFeedForward, kRounds);
  for (size_t threads : {1, 2}) {
    tovu::tensor::set_thread_count(threads);
    // The tensor layer keeps OpenBLAS on one thread; the comparison gives it as many.
    openblas_set_num_threads(static_cast<int>(threads));
    std::vector<double> stream_times;
    std::vector<std::vector<double>> times(forms.size());
    for (int round = -1; round < kRounds; ++round) {
      // Round -1 warms caches, page tables and the threads, and is not counted.
      double s = stream_read_seconds(stream);
      if (round >= 0) stream_times.push_back(s);
      for (size_t f = 0; f < forms.size(); ++f) {
        double t = forms[f].openblas ? sgemv_pass_seconds(forms[0].layers, x, h, y)
                                     : linear_pass_seconds(forms[f].layers, x, h);
        if (round >= 0) times[f].push_back(t);
      }
    }
    const double stream_gbs = kStreamBytes / median(stream_times) / 1e9;
    const double stream_best =
        kStreamBytes / *std::min_element(stream_times.begin(), stream_times.end()) / 1e9;
    fmt::print("\n{} thread{}: streaming read {:.1f} GB/s (median; best {:.1f})\n", threads,
               threads == 1 ? "" : "s", stream_gbs, stream_best);
    for (size_t f = 0; f < forms.size(); ++f) {
      const size_t bytes = weight_bytes(forms[f].openblas ? forms[0].layers : forms[f].layers);
      const double t = median(times[f]);
      const double best = *std::min_element(times[f].begin(), times[f].end());
      const double gbs = bytes / t / 1e9;
      fmt::print(
          "  {:<24} {:7.2f} ms/pass (best {:6.2f})  {:5.1f} GB/s  {:3.0f}% of streaming read\n",
          forms[f].name, t * 1e3, best * 1e3, gbs, 100.0 * gbs / stream_gbs);
    }
  }
  products_of_several_rows();
  return 0;
}
