#include "tensor/linalg.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <vector>

#include "tensor/half.h"
#include "tensor/kernels.h"
#include "tensor/pieces.h"
#include "tensor/thread_pool.h"
#include "tensor/views.h"

namespace tovu::tensor {
namespace {

// Below this many weights a matrix-vector product is not worth waking threads.
constexpr size_t kParallelWeights = size_t{1} << 16;
// Inputs of up to this many rows stream the weights: each thread reads its
// share of them from memory once, for all the inputs. Products of more rows
// reuse each weight many times and are bound by the arithmetic instead.
constexpr size_t kStreamInputs = 8;
// Products of at least kOuterMinInputs inputs with short weight rows, or with
// few of them (but enough to fill a vector of lanes), take the outer form of
// the kernels: there adding up the lanes of each output's partial sums costs
// more than laying the weights out as columns (1920 x 64 x 32 ran 2 times
// faster so, 1920 x 32 x 192 1.1 times; 480 x 512 x 128 1.2 times slower).
constexpr size_t kOuterMinInputs = 64;
constexpr size_t kOuterShortRow = 64;
constexpr size_t kOuterFewRows = 64;
constexpr size_t kOuterMinRows = 16;
// Pieces of a product bound by its arithmetic hold whole tiles of the kernels.
constexpr size_t kPieceRows = 12;
constexpr size_t kPieceLanes = 32;

// Rows [begin, end) of a share of the rows, packed in one word so that its
// owner and other threads can take parts of it with one compare-and-swap; one
// cache line each, so that threads do not contend for each other's.
class alignas(64) RowShare {
 public:
  void set(uint64_t begin, uint64_t end) { range_.store(end << 32 | begin); }
  // Whether a thread has taken the share as its own.
  void start() { started_.store(true, std::memory_order_relaxed); }
  bool started() const { return started_.load(std::memory_order_relaxed); }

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
  std::atomic<bool> started_{false};
};

// Threads read about this many weight bytes between two looks at the shares.
constexpr size_t kStepBytes = 64 * 1024;
// At most this many threads take part in one product.
constexpr size_t kMaxShares = 64;

// A product of a few inputs: every weight row once, for all of them.
void run_streaming(const kernels::Matvec& m, size_t rows) {
  const kernels::MatvecRows kernel = kernels::best_kernels().matvec_rows;
  const size_t threads = std::min(thread_count(), kMaxShares);
  if (threads == 1 || rows * m.k < kParallelWeights || rows >= (uint64_t{1} << 32)) {
    kernel(m, 0, rows);
    return;
  }
  // Each thread walks its own even share front to back, so its reads stay one
  // sequential stream the hardware prefetcher follows; one that finishes early
  // takes steps from the back of the shares whose owners are at work. Many
  // small chunks handed out in turn measured slower: every chunk restarts a
  // stream. A share nobody has taken yet is left whole: when the other threads
  // are busy elsewhere (the two halves of a frame), the caller takes it next
  // and walks it front to back too, instead of backwards a step at a time
  // (a frame's halves side by side 5-8% faster).
  std::array<RowShare, kMaxShares> shares;
  for (size_t t = 0; t < threads; ++t) shares[t].set(rows * t / threads, rows * (t + 1) / threads);
  const size_t row_bytes = m.k * dtype_size(m.w_dtype);
  const uint64_t step = std::max<size_t>(1, kStepBytes / row_bytes);
  parallel_for(threads, [&](size_t t) {
    uint64_t begin, end;
    shares[t].start();
    while (shares[t].take(step, false, begin, end)) kernel(m, begin, end);
    for (size_t i = 1; i < threads; ++i) {
      RowShare& other = shares[(t + i) % threads];
      if (!other.started()) continue;
      while (other.take(step, true, begin, end)) kernel(m, begin, end);
    }
  });
}

// A product of many inputs, in pieces of weight rows by input rows. The
// kernels sum every value in the same order whatever piece it falls in, so
// the cut changes no bit of the result.
void run_blocks(const kernels::Matvec& m, size_t rows) {
  const kernels::ProductBlock kernel = kernels::best_kernels().product_block;
  detail::for_each_piece(rows, kPieceRows, m.inputs, kPieceRows,
                         static_cast<double>(m.inputs) * rows * m.k,
                         [&](size_t w_begin, size_t w_end, size_t x_begin, size_t x_end) {
                           kernel(m, w_begin, w_end, x_begin, x_end);
                         });
}

// The same product in the outer form: the weight rows laid out as columns of
// f32 (16 rows at a time, so that the reads are sixteen sequential runs and
// the writes fill whole cache lines), the outputs as lanes.
void run_outer(const kernels::Matvec& m, size_t rows) {
  const size_t k = m.k;
  std::vector<float> columns(k * rows);
  for (size_t r0 = 0; r0 < rows; r0 += 16) {
    const size_t r_end = std::min(rows, r0 + 16);
    for (size_t i = 0; i < k; ++i) {
      for (size_t r = r0; r < r_end; ++r) {
        const size_t at = r * m.ld + i;
        float& out = columns[i * rows + r];
        if (m.w_dtype == DType::F16) {
          out = f16_to_f32(static_cast<const uint16_t*>(m.w)[at]);
        } else if (m.w_dtype == DType::BF16) {
          out = bf16_to_f32(static_cast<const uint16_t*>(m.w)[at]);
        } else {
          out = static_cast<const float*>(m.w)[at];
        }
      }
    }
  }
  std::vector<size_t> offsets(k);
  for (size_t i = 0; i < k; ++i) offsets[i] = i * rows;
  const kernels::Outer outer{m.x, columns.data(), offsets.data(), k, m.y, m.y_ld, m.bias};
  const kernels::OuterBlock kernel = kernels::best_kernels().outer_block;
  detail::for_each_piece(m.inputs, kPieceRows, rows, kPieceLanes,
                         static_cast<double>(m.inputs) * rows * k,
                         [&](size_t x_begin, size_t x_end, size_t w_begin, size_t w_end) {
                           kernel(outer, x_begin, x_end, w_begin, w_end);
                         });
}

}  // namespace

TensorResult<Tensor> linear(const Tensor& x, const Tensor& weight, const Tensor* bias) {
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
  TOVU_ASSIGN(Tensor input, contiguous(x));
  // Rows of the weight must be dense; their distance may be anything.
  Tensor w = weight;
  if (weight.strides()[1] != 1 || weight.strides()[0] < k) {
    TOVU_ASSIGN(w, contiguous(weight));
  }
  const size_t ld = n == 1 ? k : w.strides()[0];
  const kernels::Matvec product{w.bytes(), w.dtype(), ld, k, input.data<float>(), pb, y, m, n};
  if (m <= kStreamInputs) {
    run_streaming(product, n);
  } else if (m >= kOuterMinInputs && n >= kOuterMinRows &&
             (k <= kOuterShortRow || n <= kOuterFewRows)) {
    run_outer(product, n);
  } else {
    run_blocks(product, n);
  }
  return out;
}

}  // namespace tovu::tensor
