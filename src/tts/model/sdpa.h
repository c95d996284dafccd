#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "tensor/tensor.h"

namespace tovu::tts::model {

// The additive attention mask of query rows r0 .. r0 + rows - 1 over tk keys,
// the queries being the last tq key positions (row r has position r + tk - tq,
// or r when tq > tk): 0 where a query may see a key, -inf for a later key and,
// with a context c, for a key c or more positions back. f32 [1, 1, rows, tk].
tensor::TensorResult<tensor::Tensor> build_attention_mask(size_t r0, size_t rows, size_t tk,
                                                          size_t tq, std::optional<size_t> context);

// softmax(q · kᵀ × scale + mask) · v for q [B, H, Tq, D], k and v [B, H, Tk, D].
// More than 511 queries run in blocks of 128 rows, bounding the scores of a
// block to 128 × Tk per head.
tensor::TensorResult<tensor::Tensor> scaled_dot_product_attention(const tensor::Tensor& q,
                                                                  const tensor::Tensor& k,
                                                                  const tensor::Tensor& v,
                                                                  double scale,
                                                                  std::optional<size_t> context);

// The same attention over keys and values given as pieces whose concatenation,
// in list order, is the whole sequence (a circular cache split where it wraps,
// then the new steps). Keys and values are never concatenated: q meets each
// key piece apart, only the scores are joined, and each column range of the
// probabilities meets its own value piece. Value pieces must match the key
// pieces in number and lengths.
tensor::TensorResult<tensor::Tensor> scaled_dot_product_attention_pieces(
    const tensor::Tensor& q, const std::vector<tensor::Tensor>& key_pieces,
    const std::vector<tensor::Tensor>& value_pieces, double scale, size_t context);

}  // namespace tovu::tts::model
