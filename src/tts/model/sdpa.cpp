#include "tts/model/sdpa.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "tensor/kernels.h"
#include "tensor/pieces.h"
#include "tensor/thread_pool.h"
#include "tensor/views.h"

namespace tovu::tts::model {
namespace {

using tensor::Tensor;
namespace kernels = tensor::kernels;

// Queries of more than this many rows are taken in blocks.
constexpr size_t kMaxUnblockedQueries = 511;
constexpr size_t kQueryBlockRows = 128;
// Queries of up to this many rows stream each key piece through the
// matrix-vector kernels; more take their register tiles.
constexpr size_t kStreamRows = 8;
// A step's few queries over a long cache compute little but read every
// head's keys and values, mostly from memory: from this many bytes the heads
// are shared out over the pool as well (the flow step alone on two threads
// 3-7% faster, a whole frame of the deep model about 3%).
constexpr double kParallelCacheBytes = 256 * 1024;

// A piece of keys or values as the kernels read it: per batch row and head,
// its steps as rows of `width` floats, `width` apart.
struct Rows {
  Tensor dense;
  size_t steps = 0;
  size_t width = 0;

  const float* head(size_t b, size_t h) const {
    return dense.data<float>() + b * dense.strides()[0] + h * dense.strides()[1];
  }
};

// The piece as rows, copied only when its last two axes are not dense.
tensor::TensorResult<Rows> rows_of(const Tensor& t, const Tensor& q, const char* what) {
  TOVU_TRY(tensor::expect_dtype(t, tensor::DType::F32, "attention"));
  if (t.rank() != 4 || t.dim(0) != q.dim(0) || t.dim(1) != q.dim(1)) {
    return tensor::tensor_error("attention: {} {} do not fit queries {}", what,
                                tensor::format_shape(t.shape()), tensor::format_shape(q.shape()));
  }
  Rows r{t, t.dim(2), t.dim(3)};
  if (t.strides()[3] != 1 || (t.dim(2) > 1 && t.strides()[2] != t.dim(3))) {
    TOVU_ASSIGN(r.dense, tensor::contiguous(t));
  }
  return r;
}

struct Attention {
  const Tensor* q;
  std::vector<Rows> keys, values;
  size_t tk = 0;
  float scale = 1.0f;
  std::optional<size_t> context;
  Tensor out;
};

// Query rows [r0, r0 + rows) of batch row b and head h: their scores against
// every key piece, scaled and masked, their softmax, and its products with the
// value pieces added up piece by piece.
tensor::TensorStatus attend_block(Attention& a, size_t b, size_t h, size_t r0, size_t rows,
                                  bool masked, const float* shared_mask) {
  const kernels::KernelSet& set = kernels::best_kernels();
  const Tensor& q = *a.q;
  const size_t d = q.dim(3), tq = q.dim(2), tk = a.tk;
  std::vector<float> queries(rows * d), scores(rows * tk);
  for (size_t r = 0; r < rows; ++r) {
    const float* src =
        q.data<float>() + b * q.strides()[0] + h * q.strides()[1] + (r0 + r) * q.strides()[2];
    for (size_t i = 0; i < d; ++i) queries[r * d + i] = src[i * q.strides()[3]];
  }
  size_t offset = 0;
  for (const Rows& piece : a.keys) {
    const kernels::Matvec product{piece.head(b, h), tensor::DType::F32,     d,    d, queries.data(),
                                  nullptr,          scores.data() + offset, rows, tk};
    if (rows <= kStreamRows) {
      set.matvec_rows(product, 0, piece.steps);
    } else {
      set.product_block(product, 0, piece.steps, 0, rows);
    }
    offset += piece.steps;
  }
  Tensor mask;
  const float* m = shared_mask;
  if (masked && !m) {
    TOVU_ASSIGN(mask, build_attention_mask(r0, rows, tk, tq, a.context));
    m = mask.data<float>();
  }
  set.softmax_rows(scores.data(), rows, tk, a.scale, m);
  const size_t dv = a.values.front().width;
  float* out = a.out.mutable_data<float>() + ((b * q.dim(1) + h) * tq + r0) * dv;
  std::fill(out, out + rows * dv, 0.0f);
  std::vector<float> part(rows * dv);
  std::vector<size_t> steps;
  offset = 0;
  for (const Rows& piece : a.values) {
    steps.resize(piece.steps);
    for (size_t j = 0; j < piece.steps; ++j) steps[j] = j * dv;
    // The probabilities of the piece's columns, row by row.
    std::vector<float> p(rows * piece.steps);
    for (size_t r = 0; r < rows; ++r) {
      std::copy_n(scores.data() + r * tk + offset, piece.steps, p.data() + r * piece.steps);
    }
    set.outer_block({p.data(), piece.head(b, h), steps.data(), piece.steps, part.data(), dv}, 0,
                    rows, 0, dv);
    for (size_t i = 0; i < rows * dv; ++i) out[i] += part[i];
    offset += piece.steps;
  }
  return {};
}

// The attention of q over the pieces, in blocks of query rows when there are
// many (each block always masked), spread over the pool by head and block
// when the work pays for it.
tensor::TensorResult<Tensor> attend(const Tensor& q, const std::vector<Tensor>& key_pieces,
                                    const std::vector<Tensor>& value_pieces, double scale,
                                    std::optional<size_t> context, bool blocked) {
  TOVU_TRY(tensor::expect_rank(q, 4, "attention"));
  TOVU_TRY(tensor::expect_dtype(q, tensor::DType::F32, "attention"));
  Attention a;
  a.q = &q;
  a.scale = static_cast<float>(scale);
  a.context = context;
  for (size_t j = 0; j < key_pieces.size(); ++j) {
    TOVU_ASSIGN(Rows k, rows_of(key_pieces[j], q, "keys"));
    TOVU_ASSIGN(Rows v, rows_of(value_pieces[j], q, "values"));
    if (k.width != q.dim(3) || v.steps != k.steps || v.width != value_pieces[0].dim(3)) {
      return tensor::tensor_error("attention: keys {} and values {} do not fit queries {}",
                                  tensor::format_shape(key_pieces[j].shape()),
                                  tensor::format_shape(value_pieces[j].shape()),
                                  tensor::format_shape(q.shape()));
    }
    a.tk += k.steps;
    a.keys.push_back(std::move(k));
    a.values.push_back(std::move(v));
  }
  const size_t batch = q.dim(0), heads = q.dim(1), tq = q.dim(2);
  const size_t dv = a.values.front().width;
  TOVU_ASSIGN(a.out, Tensor::uninitialized(tensor::DType::F32, {batch, heads, tq, dv}));
  if (a.out.numel() == 0) return a.out;
  // No key: nothing to weigh, an empty sum.
  if (a.tk == 0) {
    std::fill_n(a.out.mutable_data<float>(), a.out.numel(), 0.0f);
    return a.out;
  }
  const size_t block = blocked ? kQueryBlockRows : tq;
  const size_t blocks = (tq + block - 1) / block;
  // A single query that may see every key needs no mask.
  const bool masked = blocked || tq != 1 || (context && *context < a.tk);
  // Unblocked, every head has the same mask.
  Tensor shared_mask;
  const float* shared = nullptr;
  if (masked && blocks == 1) {
    TOVU_ASSIGN(shared_mask, build_attention_mask(0, tq, a.tk, tq, a.context));
    shared = shared_mask.data<float>();
  }
  const double flops = 4.0 * static_cast<double>(batch * heads * tq * a.tk * q.dim(3));
  std::vector<tensor::TensorStatus> failures(batch * heads * blocks);
  auto run = [&](size_t i) {
    const size_t blk = i % blocks, h = i / blocks % heads, b = i / blocks / heads;
    failures[i] =
        attend_block(a, b, h, blk * block, std::min(block, tq - blk * block), masked, shared);
  };
  const double cache_bytes =
      static_cast<double>(batch * heads * a.tk) * (q.dim(3) + dv) * sizeof(float);
  if (flops >= tensor::detail::kParallelFlops || cache_bytes >= kParallelCacheBytes) {
    tensor::parallel_for(failures.size(), run);
  } else {
    for (size_t i = 0; i < failures.size(); ++i) run(i);
  }
  for (tensor::TensorStatus& f : failures) TOVU_TRY(std::move(f));
  return std::move(a.out);
}

}  // namespace

tensor::TensorResult<Tensor> build_attention_mask(size_t r0, size_t rows, size_t tk, size_t tq,
                                                  std::optional<size_t> context) {
  const size_t shift = tk >= tq ? tk - tq : 0;
  constexpr float kHidden = -std::numeric_limits<float>::infinity();
  TOVU_ASSIGN(Tensor mask, Tensor::uninitialized(tensor::DType::F32, {1, 1, rows, tk}));
  float* m = mask.mutable_data<float>();
  // Positions as 32-bit floats, as the mask's definition takes them.
  for (size_t r = 0; r < rows; ++r) {
    const float qpos = static_cast<float>(r) + static_cast<float>(r0 + shift);
    for (size_t j = 0; j < tk; ++j) {
      const float kpos = static_cast<float>(j);
      const bool hidden = kpos > qpos || (context && kpos <= qpos - static_cast<float>(*context));
      m[r * tk + j] = hidden ? kHidden : 0.0f;
    }
  }
  return mask;
}

tensor::TensorResult<Tensor> scaled_dot_product_attention(const Tensor& q, const Tensor& k,
                                                          const Tensor& v, double scale,
                                                          std::optional<size_t> context) {
  TOVU_TRY(tensor::expect_rank(q, 4, "attention"));
  return attend(q, {k}, {v}, scale, context, q.dim(2) > kMaxUnblockedQueries);
}

tensor::TensorResult<Tensor> scaled_dot_product_attention_pieces(
    const Tensor& q, const std::vector<Tensor>& key_pieces, const std::vector<Tensor>& value_pieces,
    double scale, size_t context) {
  TOVU_TRY(tensor::expect_rank(q, 4, "attention"));
  // A value piece left over or missing would silently drop part of the sum.
  bool matched = !key_pieces.empty() && key_pieces.size() == value_pieces.size();
  for (size_t j = 0; matched && j < key_pieces.size(); ++j) {
    matched = key_pieces[j].rank() == 4 && value_pieces[j].rank() == 4 &&
              key_pieces[j].dim(2) == value_pieces[j].dim(2);
  }
  if (!matched) {
    return tensor::tensor_error("attention: {} value pieces do not match {} key pieces",
                                value_pieces.size(), key_pieces.size());
  }
  return attend(q, key_pieces, value_pieces, scale, context, false);
}

}  // namespace tovu::tts::model
