/*
 * Applies arithmetic to f32 tensors value by value, always into a new tensor. Operands are checked
 * for dtype first, and a failed check or allocation returns its error before any value is
 * computed. Most functions pass a small lambda to a shared walker that goes through the operands
 * in strided runs. GELU and ELU use vector kernels instead and spread long dense runs over the
 * thread pool. Outputs start uninitialized, so every path has to write each element.
 */
#include "tensor/elementwise.h"

#include <algorithm>
#include <cmath>

#include "tensor/kernels.h"
#include "tensor/strided.h"
#include "tensor/thread_pool.h"
#include "tensor/views.h"

namespace tovu::tensor {
namespace {

// Both operands are viewed at the common broadcast shape, so a repeated dimension simply has
// stride 0 and op sees matching pairs. name goes into the error messages.
template <typename Op>
TensorResult<Tensor> binary(const Tensor& a, const Tensor& b, const char* name, Op op) {
  TOVU_TRY(expect_dtype(a, DType::F32, name));
  TOVU_TRY(expect_dtype(b, DType::F32, name));
  TOVU_ASSIGN(Shape shape, broadcast_shapes(a.shape(), b.shape(), name));
  TOVU_ASSIGN(Tensor va, broadcast_to(a, shape));
  TOVU_ASSIGN(Tensor vb, broadcast_to(b, shape));
  TOVU_ASSIGN(Tensor out, Tensor::uninitialized(DType::F32, shape));
  const float* pa = va.data<float>();
  const float* pb = vb.data<float>();
  float* po = out.mutable_data<float>();
  detail::for_each_run<3>(shape, {&va.strides(), &vb.strides(), &out.strides()}, {0, 0, 0},
                          [&](auto off, size_t n, auto step) {
                            const float* x = pa + off[0];
                            const float* y = pb + off[1];
                            float* z = po + off[2];
                            // Dense and scalar-broadcast runs get loops the compiler vectorises.
                            if (step[0] == 1 && step[1] == 1 && step[2] == 1) {
                              for (size_t i = 0; i < n; ++i) z[i] = op(x[i], y[i]);
                            } else if (step[0] == 1 && step[1] == 0 && step[2] == 1) {
                              // A step of 0 means one value for the whole run, so it is read once.
                              // A repeated first operand takes the general loop below, since op
                              // need not be commutative.
                              const float v = *y;
                              for (size_t i = 0; i < n; ++i) z[i] = op(x[i], v);
                            } else {
                              for (size_t i = 0; i < n; ++i) {
                                z[i * step[2]] = op(x[i * step[0]], y[i * step[1]]);
                              }
                            }
                          });
  return out;
}

template <typename Op>
TensorResult<Tensor> unary(const Tensor& x, const char* name, Op op) {
  TOVU_TRY(expect_dtype(x, DType::F32, name));
  TOVU_ASSIGN(Tensor out, Tensor::uninitialized(DType::F32, x.shape()));
  const float* px = x.data<float>();
  float* po = out.mutable_data<float>();
  detail::for_each_run<2>(x.shape(), {&x.strides(), &out.strides()}, {0, 0},
                          [&](auto off, size_t n, auto step) {
                            // One strided loop serves dense inputs and views alike; offsets and
                            // steps count elements, not bytes.
                            for (size_t i = 0; i < n; ++i) {
                              po[off[1] + i * step[1]] = op(px[off[0] + i * step[0]]);
                            }
                          });
  return out;
}

}  // namespace

TensorResult<Tensor> add(const Tensor& a, const Tensor& b) {
  return binary(a, b, "add", [](float x, float y) { return x + y; });
}

TensorResult<Tensor> sub(const Tensor& a, const Tensor& b) {
  return binary(a, b, "sub", [](float x, float y) { return x - y; });
}

TensorResult<Tensor> mul(const Tensor& a, const Tensor& b) {
  return binary(a, b, "mul", [](float x, float y) { return x * y; });
}

// The factors are rounded to float once, before the loop, so the arithmetic is all f32.
TensorResult<Tensor> affine(const Tensor& x, double mul, double add) {
  const float m = static_cast<float>(mul);
  const float c = static_cast<float>(add);
  return unary(x, "affine", [m, c](float v) { return v * m + c; });
}

TensorResult<Tensor> sin(const Tensor& x) {
  return unary(x, "sin", [](float v) { return std::sin(v); });
}

TensorResult<Tensor> cos(const Tensor& x) {
  return unary(x, "cos", [](float v) { return std::cos(v); });
}

TensorResult<Tensor> exp(const Tensor& x) {
  return unary(x, "exp", [](float v) { return std::exp(v); });
}

TensorResult<Tensor> tanh(const Tensor& x) {
  return unary(x, "tanh", [](float v) { return std::tanh(v); });
}

TensorResult<Tensor> sqrt(const Tensor& x) {
  return unary(x, "sqrt", [](float v) { return std::sqrt(v); });
}

// Zero is no error: by IEEE rules it gives an infinity with the zero's sign.
TensorResult<Tensor> recip(const Tensor& x) {
  return unary(x, "recip", [](float v) { return 1.0f / v; });
}

// For very negative values the exponential overflows to infinity and the quotient becomes -0, the
// right limit: at -100, exp(100) exceeds the float range.
TensorResult<Tensor> silu(const Tensor& x) {
  return unary(x, "silu", [](float v) { return v / (1.0f + std::exp(-v)); });
}

// A dense run of at least this many values through a vector kernel is
// spread over the pool; every value is computed alone, so the pieces change
// no bit.
constexpr size_t kParallelLanes = size_t{1} << 15;

// run(begin, end) over [0, n), in pieces over the pool when n is long: the
// codec's late ELUs, the feed-forward GELU of a chunk's text.
template <typename Run>
void lanes_over_pool(size_t n, Run run) {
  if (n < kParallelLanes) {
    run(size_t{0}, n);
    return;
  }
  // Each piece gets at least 16384 values, so a run just over the limit is not cut finely: 40000
  // values make at most 2 pieces, whatever the thread count. At the limit itself the quotient is
  // 2, so pieces is never 0.
  const size_t pieces = std::min(thread_count(), n / (kParallelLanes / 2));
  // Each piece ends where the next begins, so integer division loses no value: 50000 in 3 pieces
  // splits at 16666 and 33333.
  parallel_for(pieces, [&](size_t p) { run(n * p / pieces, n * (p + 1) / pieces); });
}

TensorResult<Tensor> gelu_tanh(const Tensor& x) {
  TOVU_TRY(expect_dtype(x, DType::F32, "gelu"));
  const kernels::GeluRun run = kernels::best_kernels().gelu;
  // The kernel reads one dense run, so a strided view has to be made contiguous first.
  TOVU_ASSIGN(const Tensor dense, contiguous(x));
  TOVU_ASSIGN(Tensor out, Tensor::uninitialized(DType::F32, x.shape()));
  const float* px = dense.data<float>();
  float* po = out.mutable_data<float>();
  lanes_over_pool(x.numel(),
                  [&](size_t begin, size_t end) { run(px + begin, end - begin, po + begin); });
  return out;
}

// Dense input goes to the kernel as one run, possibly over the pool. A view is walked run by run
// on the calling thread, which avoids a contiguous copy.
TensorResult<Tensor> elu(const Tensor& x, double alpha) {
  TOVU_TRY(expect_dtype(x, DType::F32, "elu"));
  const float a = static_cast<float>(alpha);
  const kernels::EluRun run = kernels::best_kernels().elu;
  TOVU_ASSIGN(Tensor out, Tensor::uninitialized(DType::F32, x.shape()));
  const float* px = x.data<float>();
  float* po = out.mutable_data<float>();
  if (x.is_contiguous()) {
    lanes_over_pool(x.numel(),
                    [&](size_t begin, size_t end) { run(px + begin, end - begin, a, po + begin); });
    return out;
  }
  // Dense runs (a view's rows among them) go to the vector kernel.
  detail::for_each_run<2>(
      x.shape(), {&x.strides(), &out.strides()}, {0, 0}, [&](auto off, size_t n, auto step) {
        if (step[0] == 1 && step[1] == 1) {
          run(px + off[0], n, a, po + off[1]);
          return;
        }
        // Strided runs are computed one value at a time, through the kernels' own scalar function.
        for (size_t i = 0; i < n; ++i) {
          po[off[1] + i * step[1]] = kernels::elu_value(px[off[0] + i * step[0]], a);
        }
      });
  return out;
}

}  // namespace tovu::tensor
