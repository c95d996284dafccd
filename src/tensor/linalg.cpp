#include "tensor/linalg.h"

#include <cblas.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <limits>
#include <vector>

#include "tensor/blas_sizes.h"
#include "tensor/kernels.h"
#include "tensor/strided.h"
#include "tensor/thread_pool.h"
#include "tensor/views.h"

namespace tovu::tensor {
namespace {

using detail::fits_blas;

// Below this many weights a matrix-vector product is not worth waking threads.
constexpr size_t kParallelWeights = size_t{1} << 16;
// Weight rows per block of a multi-row product: the unit a 16-bit weight is
// widened in and that large products are spread over the pool by.
constexpr size_t kWidenBlockRows = 256;
// Inputs of up to this many rows run on the matrix-vector kernels, which read
// the weights once per pair of rows: that costs less than widening 16-bit
// weights and packing them for BLAS (a two-row step of the codec's
// transformer ran four times slower on BLAS).
constexpr size_t kMatvecRowsMax = 4;
// Bands of x rows start on multiples of this. OpenBLAS's kernels take x rows
// in groups (of 12 on this machine's kernel) and add up a row's products in an
// order that depends on its place in its group; a band that starts on a
// multiple of every group size keeps each row's place, so splitting a product
// into bands changes no bit of its result.
constexpr size_t kBandRows = 48;
// Products with at least this many multiply-adds are spread over the pool.
constexpr double kParallelFlops = 1 << 21;

// Rows [begin, end) of a share of the rows, packed in one word so that its
// owner and other threads can take parts of it with one compare-and-swap; one
// cache line each, so that threads do not contend for each other's.
class alignas(64) RowShare {
 public:
  void set(uint64_t begin, uint64_t end) { range_.store(end << 32 | begin); }

  // Up to `step` rows from the front (from_back false) or from the back.
  bool take(uint64_t step, bool from_back, uint64_t& begin, uint64_t& end) {
    uint64_t v = range_.load(std::memory_order_relaxed);
    while (true) {
      const uint64_t front = v & 0xffffffffu, back = v >> 32;
      if (front >= back) return false;
      if (from_back) {
        begin = back - std::min(step, back - front);
        end = back;
      } else {
        begin = front;
        end = front + std::min(step, back - front);
      }
      const uint64_t next = from_back ? (begin << 32 | front) : (back << 32 | end);
      if (range_.compare_exchange_weak(v, next, std::memory_order_relaxed)) return true;
    }
  }

 private:
  std::atomic<uint64_t> range_{0};
};

// Threads read about this many weight bytes between two looks at the shares.
constexpr size_t kStepBytes = 64 * 1024;
// At most this many threads take part in one product.
constexpr size_t kMaxShares = 64;

void run_matvec(const kernels::Matvec& m, size_t rows) {
  static const kernels::MatvecRows kernel = kernels::best_matvec_rows();
  const size_t threads = std::min(thread_count(), kMaxShares);
  if (threads == 1 || rows * m.k < kParallelWeights || rows >= (uint64_t{1} << 32)) {
    kernel(m, 0, rows);
    return;
  }
  // Each thread walks its own even share front to back, so its reads stay one
  // sequential stream the hardware prefetcher follows; one that finishes early
  // takes steps from the back of the others' shares. Many small chunks handed
  // out in turn measured slower: every chunk restarts a stream.
  std::array<RowShare, kMaxShares> shares;
  for (size_t t = 0; t < threads; ++t) shares[t].set(rows * t / threads, rows * (t + 1) / threads);
  const size_t row_bytes = m.k * dtype_size(m.w_dtype);
  const uint64_t step = std::max<size_t>(1, kStepBytes / row_bytes);
  parallel_for(threads, [&](size_t t) {
    uint64_t begin, end;
    while (shares[t].take(step, false, begin, end)) kernel(m, begin, end);
    for (size_t i = 1; i < threads; ++i) {
      RowShare& other = shares[(t + i) % threads];
      while (other.take(step, true, begin, end)) kernel(m, begin, end);
    }
  });
}

// y[m, n] = x[m, k] · w[n, k]ᵀ for f32 w rows ld apart.
void gemm_f32(const float* x, size_t m, size_t k, const float* w, size_t ld, size_t n, float* y,
              size_t ldy) {
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(m), static_cast<int>(n),
              static_cast<int>(k), 1.0f, x, static_cast<int>(k), w, static_cast<int>(ld), 0.0f, y,
              static_cast<int>(ldy));
}

// y[m, n] = x[m, k] · w[n, k]ᵀ for w in any weight type, rows ld apart. The
// weight rows are taken in blocks (16-bit ones widened block by block into a
// buffer per task); a large product spreads its blocks over the pool, and
// when it has fewer blocks than threads, bands of x rows as well.
TensorStatus gemm_weight(const float* x, size_t m, size_t k, const Tensor& w, size_t ld, size_t n,
                         float* y) {
  static const kernels::WidenRows widen = kernels::best_widen_rows();
  const bool wide = w.dtype() == DType::F32;
  const size_t blocks = (n + kWidenBlockRows - 1) / kWidenBlockRows;
  const bool parallel = static_cast<double>(m) * n * k >= kParallelFlops;
  const size_t threads = parallel ? thread_count() : 1;
  const size_t most_bands = (m + kBandRows - 1) / kBandRows;
  const size_t wanted = std::clamp<size_t>((threads + blocks - 1) / blocks, 1, most_bands);
  const size_t band_rows = ((m + wanted - 1) / wanted + kBandRows - 1) / kBandRows * kBandRows;
  const size_t bands = (m + band_rows - 1) / band_rows;
  const size_t pieces = blocks * bands;
  const size_t tasks = std::min(threads, pieces);
  Tensor buffer;
  if (!wide) {
    TOVU_ASSIGN(buffer,
                Tensor::uninitialized(DType::F32, {tasks, std::min(n, kWidenBlockRows), k}));
  }
  parallel_for(tasks, [&](size_t t) {
    float* own = wide ? nullptr : buffer.mutable_data<float>() + t * buffer.strides()[0];
    for (size_t p = t; p < pieces; p += tasks) {
      const size_t r = p / bands * kWidenBlockRows, rows = std::min(kWidenBlockRows, n - r);
      const size_t first = p % bands * band_rows, count = std::min(band_rows, m - first);
      const float* xb = x + first * k;
      float* yb = y + first * n + r;
      if (wide) {
        gemm_f32(xb, count, k, w.data<float>() + r * ld, ld, rows, yb, n);
      } else {
        widen(w.bytes(), w.dtype(), ld, k, r, r + rows, own);
        gemm_f32(xb, count, k, own, k, rows, yb, n);
      }
    }
  });
  return {};
}

// How BLAS can read the last two axes of a tensor: row-major with a leading
// dimension, or transposed; neither when the strides allow no such view.
struct MatrixLayout {
  bool usable;
  bool transposed;
  size_t ld;
};

MatrixLayout matrix_layout(const Tensor& t) {
  const size_t rows = t.dim(t.rank() - 2), cols = t.dim(t.rank() - 1);
  const size_t rs = t.strides()[t.rank() - 2], cs = t.strides()[t.rank() - 1];
  if ((cs == 1 || cols == 1) && (rs >= cols || rows == 1)) {
    return {true, false, std::max<size_t>({rs, cols, 1})};
  }
  if ((rs == 1 || rows == 1) && (cs >= rows || cols == 1)) {
    return {true, true, std::max<size_t>({cs, rows, 1})};
  }
  return {false, false, 0};
}

// linear() running inputs of up to `matvec_rows` rows on the matrix-vector kernels.
TensorResult<Tensor> linear_with(const Tensor& x, const Tensor& weight, const Tensor* bias,
                                 size_t matvec_rows) {
  TOVU_TRY(expect_dtype(x, DType::F32, "linear"));
  if (weight.dtype() != DType::F32 && weight.dtype() != DType::F16 &&
      weight.dtype() != DType::BF16) {
    return tensor_error("linear: unsupported weight dtype {}", dtype_name(weight.dtype()));
  }
  if (x.rank() == 0 || weight.rank() != 2 || weight.dim(1) != x.shape().back()) {
    return tensor_error("linear: input {} does not fit weight {}", format_shape(x.shape()),
                        format_shape(weight.shape()));
  }
  const size_t n = weight.dim(0), k = weight.dim(1);
  if (bias) {
    TOVU_TRY(expect_dtype(*bias, DType::F32, "linear"));
    if (bias->shape() != Shape{n}) {
      return tensor_error("linear: bias {} does not fit weight {}", format_shape(bias->shape()),
                          format_shape(weight.shape()));
    }
  }
  Shape shape = x.shape();
  shape.back() = n;
  TOVU_ASSIGN(Tensor out, Tensor::uninitialized(DType::F32, shape));
  // Rows of x: its elements over k would be 0 for every x whose last axis is empty.
  const size_t m = n == 0 ? 0 : out.numel() / n;
  if (m == 0 || n == 0) return out;
  float* y = out.mutable_data<float>();
  TOVU_ASSIGN(Tensor b, bias ? contiguous(*bias) : TensorResult<Tensor>(Tensor()));
  const float* pb = bias ? b.data<float>() : nullptr;
  if (k == 0) {
    for (size_t r = 0; r < m; ++r) {
      for (size_t j = 0; j < n; ++j) y[r * n + j] = pb ? pb[j] : 0.0f;
    }
    return out;
  }
  TOVU_ASSIGN(Tensor input, contiguous(x));
  // Rows of the weight must be dense; their distance may be anything.
  Tensor w = weight;
  if (weight.strides()[1] != 1 || weight.strides()[0] < k) {
    TOVU_ASSIGN(w, contiguous(weight));
  }
  const size_t ld = n == 1 ? k : w.strides()[0];
  if (m <= matvec_rows) {
    run_matvec({w.bytes(), w.dtype(), ld, k, input.data<float>(), pb, y, m, n}, n);
    return out;
  }
  if (!fits_blas({m, n, k, ld})) {
    return tensor_error("linear: input {} and weight {} are too large for BLAS",
                        format_shape(x.shape()), format_shape(weight.shape()));
  }
  detail::blas_on_calling_thread();
  TOVU_TRY(gemm_weight(input.data<float>(), m, k, w, ld, n, y));
  if (pb) {
    for (size_t r = 0; r < m; ++r) {
      for (size_t j = 0; j < n; ++j) y[r * n + j] += pb[j];
    }
  }
  return out;
}

}  // namespace

TensorResult<Tensor> linear(const Tensor& x, const Tensor& weight, const Tensor* bias) {
  return linear_with(x, weight, bias, kMatvecRowsMax);
}

TensorResult<Tensor> linear_each_row(const Tensor& x, const Tensor& weight, const Tensor* bias) {
  return linear_with(x, weight, bias, std::numeric_limits<size_t>::max());
}

TensorResult<Tensor> matmul(const Tensor& a, const Tensor& b) {
  TOVU_TRY(expect_dtype(a, DType::F32, "matmul"));
  TOVU_TRY(expect_dtype(b, DType::F32, "matmul"));
  if (a.rank() < 2 || b.rank() < 2 || a.shape().back() != b.dim(b.rank() - 2)) {
    return tensor_error("matmul: shapes {} and {} do not fit", format_shape(a.shape()),
                        format_shape(b.shape()));
  }
  const size_t m = a.dim(a.rank() - 2), k = a.shape().back(), n = b.shape().back();
  const Shape batch_a(a.shape().begin(), a.shape().end() - 2);
  const Shape batch_b(b.shape().begin(), b.shape().end() - 2);
  TOVU_ASSIGN(Shape batch, broadcast_shapes(batch_a, batch_b, "matmul"));
  Shape shape_a = batch, shape_b = batch, shape = batch;
  shape_a.insert(shape_a.end(), {m, k});
  shape_b.insert(shape_b.end(), {k, n});
  shape.insert(shape.end(), {m, n});
  TOVU_ASSIGN(Tensor out, Tensor::uninitialized(DType::F32, shape));
  if (out.numel() == 0) return out;
  if (k == 0) {
    std::fill_n(out.mutable_data<float>(), out.numel(), 0.0f);
    return out;
  }
  TOVU_ASSIGN(Tensor va, broadcast_to(a, shape_a));
  TOVU_ASSIGN(Tensor vb, broadcast_to(b, shape_b));
  MatrixLayout la = matrix_layout(va);
  if (!la.usable) {
    TOVU_ASSIGN(Tensor dense, contiguous(a));
    TOVU_ASSIGN(va, broadcast_to(dense, shape_a));
    la = matrix_layout(va);
  }
  MatrixLayout lb = matrix_layout(vb);
  if (!lb.usable) {
    TOVU_ASSIGN(Tensor dense, contiguous(b));
    TOVU_ASSIGN(vb, broadcast_to(dense, shape_b));
    lb = matrix_layout(vb);
  }
  if (!fits_blas({m, n, k, la.ld, lb.ld, va.strides().back()})) {
    return tensor_error("matmul: shapes {} and {} are too large for BLAS", format_shape(a.shape()),
                        format_shape(b.shape()));
  }
  const Shape strides_a(va.strides().begin(), va.strides().end() - 2);
  const Shape strides_b(vb.strides().begin(), vb.strides().end() - 2);
  const Shape strides_out(out.strides().begin(), out.strides().end() - 2);
  const float* pa = va.data<float>();
  const float* pb = vb.data<float>();
  float* po = out.mutable_data<float>();
  auto product = [&](const float* ma, const float* mb, float* mo) {
    if (m == 1) {
      // One row: y = bᵀ · (the row of a), a matrix-vector product.
      const int inc = static_cast<int>(la.transposed ? la.ld : va.strides().back());
      cblas_sgemv(CblasRowMajor, lb.transposed ? CblasNoTrans : CblasTrans,
                  static_cast<int>(lb.transposed ? n : k), static_cast<int>(lb.transposed ? k : n),
                  1.0f, mb, static_cast<int>(lb.ld), ma, std::max(inc, 1), 0.0f, mo, 1);
      return;
    }
    cblas_sgemm(CblasRowMajor, la.transposed ? CblasTrans : CblasNoTrans,
                lb.transposed ? CblasTrans : CblasNoTrans, static_cast<int>(m), static_cast<int>(n),
                static_cast<int>(k), 1.0f, ma, static_cast<int>(la.ld), mb, static_cast<int>(lb.ld),
                0.0f, mo, static_cast<int>(n));
  };
  // The product of each batch entry; many or large ones are spread over the pool.
  struct Entry {
    const float *a, *b;
    float* out;
  };
  std::vector<Entry> entries;
  detail::for_each_run<3>(
      batch, {&strides_a, &strides_b, &strides_out}, {0, 0, 0},
      [&](auto off, size_t count, auto step) {
        for (size_t i = 0; i < count; ++i) {
          entries.push_back(
              {pa + off[0] + i * step[0], pb + off[1] + i * step[1], po + off[2] + i * step[2]});
        }
      });
  detail::blas_on_calling_thread();
  auto run = [&](size_t i) { product(entries[i].a, entries[i].b, entries[i].out); };
  if (entries.size() > 1 && static_cast<double>(m) * n * k * entries.size() >= kParallelFlops) {
    parallel_for(entries.size(), run);
  } else {
    for (size_t i = 0; i < entries.size(); ++i) run(i);
  }
  return out;
}

}  // namespace tovu::tensor
