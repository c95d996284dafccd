#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tensor/safetensors.h"
#include "tensor/tensor.h"

namespace tovu::tts::model {

// The tensors of a model file by full name, shared read-only by every scope.
struct WeightTable {
  tensor::TensorMap tensors;
};

// Where a module finds its weights: a path of name segments over the shared
// weight table, and the element type lookups convert to. Copying a scope
// copies the segment texts and shares the table.
struct WeightScope {
  std::vector<std::string> path;
  std::shared_ptr<const WeightTable> table;
  tensor::DType dtype = tensor::DType::F32;
};

// The root scope over a model's tensors: empty path, f32.
WeightScope root_weight_scope(tensor::TensorMap tensors);

// A scope one segment deeper; the segment may itself hold dots.
WeightScope push_weight_prefix(const WeightScope& scope, std::string segment);

// The path segments and the leaf joined with "."; the leaf alone for an empty path.
std::string join_weight_name(const std::vector<std::string>& path, std::string_view leaf);

// The tensor named by the scope's path and `leaf`, which must have `shape`,
// converted to the scope's element type. Fails with "cannot find tensor {}" or
// "shape mismatch for {}, expected: [..], got: [..]". A tensor that already has
// the element type is shared, not copied.
tensor::TensorResult<tensor::Tensor> get_weight(const WeightScope& scope, std::string_view leaf,
                                                const tensor::Shape& shape);

// The same lookup for a matrix the matrix kernels read directly: one stored
// in f16 or bf16 keeps that form (the kernels widen it exactly), so a step
// reads half the bytes; any other type is converted like get_weight.
tensor::TensorResult<tensor::Tensor> get_matrix_weight(const WeightScope& scope,
                                                       std::string_view leaf,
                                                       const tensor::Shape& shape);

}  // namespace tovu::tts::model
