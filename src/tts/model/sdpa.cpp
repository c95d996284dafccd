#include "tts/model/sdpa.h"

#include <algorithm>
#include <limits>

#include "tensor/elementwise.h"
#include "tensor/indexing.h"
#include "tensor/linalg.h"
#include "tensor/reduce.h"
#include "tensor/views.h"

namespace tovu::tts::model {
namespace {

using tensor::Tensor;

// Queries of more than this many rows are taken in blocks.
constexpr size_t kMaxUnblockedQueries = 511;
constexpr size_t kQueryBlockRows = 128;

tensor::TensorResult<size_t> key_count(const Tensor& k) {
  if (k.rank() < 3) {
    return tensor::tensor_error("attention: keys {} have fewer than three axes",
                                tensor::format_shape(k.shape()));
  }
  return k.dim(k.rank() - 2);
}

// q · kᵀ × scale. The key view is read as it lies (BLAS takes it transposed),
// so a cache slice is not copied.
tensor::TensorResult<Tensor> scores_of(const Tensor& q, const Tensor& k, double scale) {
  TOVU_ASSIGN(Tensor kt, tensor::transpose(k, k.rank() - 2, k.rank() - 1));
  TOVU_ASSIGN(Tensor scores, tensor::matmul(q, kt));
  return tensor::affine(scores, scale, 0.0);
}

tensor::TensorResult<Tensor> attend(const Tensor& q, const Tensor& k, const Tensor& v, double scale,
                                    std::optional<size_t> context) {
  const size_t tq = q.dim(2);
  TOVU_ASSIGN(const size_t tk, key_count(k));
  TOVU_ASSIGN(Tensor scores, scores_of(q, k, scale));
  if (tq != 1 || (context && *context < tk)) {
    TOVU_ASSIGN(Tensor mask, build_attention_mask(0, tq, tk, tq, context));
    TOVU_ASSIGN(scores, tensor::add(scores, mask));
  }
  TOVU_ASSIGN(Tensor p, tensor::softmax_last_axis(scores));
  return tensor::matmul(p, v);
}

}  // namespace

tensor::TensorResult<Tensor> build_attention_mask(size_t r0, size_t rows, size_t tk, size_t tq,
                                                  std::optional<size_t> context) {
  const size_t shift = tk >= tq ? tk - tq : 0;
  TOVU_ASSIGN(Tensor rows_f, tensor::arange(0, static_cast<int64_t>(rows), tensor::DType::F32));
  TOVU_ASSIGN(Tensor qpos, tensor::affine(rows_f, 1.0, static_cast<double>(r0 + shift)));
  TOVU_ASSIGN(qpos, tensor::reshape(qpos, {rows, 1}));
  TOVU_ASSIGN(Tensor kpos, tensor::arange(0, static_cast<int64_t>(tk), tensor::DType::F32));
  TOVU_ASSIGN(kpos, tensor::reshape(kpos, {1, tk}));
  constexpr float kHidden = -std::numeric_limits<float>::infinity();
  TOVU_ASSIGN(Tensor mask, tensor::zeros({rows, tk}));
  TOVU_ASSIGN(Tensor later, tensor::compare(kpos, qpos, tensor::Comparison::Greater));
  TOVU_ASSIGN(mask, tensor::masked_fill(mask, later, kHidden));
  if (context) {
    TOVU_ASSIGN(Tensor limit, tensor::affine(qpos, 1.0, -static_cast<double>(*context)));
    TOVU_ASSIGN(Tensor too_old, tensor::compare(kpos, limit, tensor::Comparison::LessEqual));
    TOVU_ASSIGN(mask, tensor::masked_fill(mask, too_old, kHidden));
  }
  return tensor::reshape(mask, {1, 1, rows, tk});
}

tensor::TensorResult<Tensor> scaled_dot_product_attention(const Tensor& q, const Tensor& k,
                                                          const Tensor& v, double scale,
                                                          std::optional<size_t> context) {
  TOVU_TRY(tensor::expect_rank(q, 4, "attention"));
  const size_t tq = q.dim(2);
  if (tq <= kMaxUnblockedQueries) return attend(q, k, v, scale, context);
  TOVU_ASSIGN(const size_t tk, key_count(k));
  std::vector<Tensor> blocks;
  for (size_t r0 = 0; r0 < tq; r0 += kQueryBlockRows) {
    const size_t rows = std::min(kQueryBlockRows, tq - r0);
    TOVU_ASSIGN(Tensor block, tensor::narrow(q, 2, r0, rows));
    TOVU_ASSIGN(Tensor scores, scores_of(block, k, scale));
    TOVU_ASSIGN(Tensor mask, build_attention_mask(r0, rows, tk, tq, context));
    TOVU_ASSIGN(scores, tensor::add(scores, mask));
    TOVU_ASSIGN(Tensor p, tensor::softmax_last_axis(scores));
    TOVU_ASSIGN(Tensor out, tensor::matmul(p, v));
    blocks.push_back(std::move(out));
  }
  return tensor::cat(blocks, 2);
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
  if (key_pieces.size() == 1) return attend(q, key_pieces[0], value_pieces[0], scale, context);
  const size_t tq = q.dim(2);
  std::vector<Tensor> parts;
  size_t tk = 0;
  for (const Tensor& piece : key_pieces) {
    TOVU_ASSIGN(Tensor s, scores_of(q, piece, scale));
    parts.push_back(std::move(s));
    tk += piece.dim(2);
  }
  TOVU_ASSIGN(Tensor scores, tensor::cat(parts, 3));
  if (tq != 1 || context < tk) {
    TOVU_ASSIGN(Tensor mask, build_attention_mask(0, tq, tk, tq, context));
    TOVU_ASSIGN(scores, tensor::add(scores, mask));
  }
  TOVU_ASSIGN(Tensor p, tensor::softmax_last_axis(scores));
  TOVU_ASSIGN(Tensor result, tensor::zeros({q.dim(0), q.dim(1), tq, q.dim(3)}));
  size_t offset = 0;
  for (const Tensor& piece : value_pieces) {
    TOVU_ASSIGN(Tensor columns, tensor::narrow(p, 3, offset, piece.dim(2)));
    TOVU_ASSIGN(Tensor product, tensor::matmul(columns, piece));
    TOVU_ASSIGN(result, tensor::add(result, product));
    offset += piece.dim(2);
  }
  return result;
}

}  // namespace tovu::tts::model
