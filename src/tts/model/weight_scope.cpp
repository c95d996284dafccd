/*
 * Finds weights by dotted name and checks the shape before handing a tensor out. The root scope
 * moves the tensor map into a shared table, and deeper scopes are copies with a longer path. Both
 * public lookups go through find_weight and differ only in which element types they convert.
 */
#include "tts/model/weight_scope.h"

#include <utility>

namespace tovu::tts::model {
namespace {

tensor::TensorResult<tensor::Tensor> find_weight(const WeightScope& scope, std::string_view leaf,
                                                 const tensor::Shape& shape) {
  std::string name = join_weight_name(scope.path, leaf);
  auto it = scope.table->tensors.find(name);
  if (it == scope.table->tensors.end()) return tensor::tensor_error("cannot find tensor {}", name);
  const tensor::Tensor& stored = it->second;
  // Rank and every length must match exactly; nothing is broadcast or transposed to fit.
  if (stored.shape() != shape) {
    return tensor::tensor_error("shape mismatch for {}, expected: {}, got: {}", name,
                                tensor::format_shape(shape), tensor::format_shape(stored.shape()));
  }
  return stored;
}

}  // namespace

WeightScope root_weight_scope(tensor::TensorMap tensors) {
  // The table is const and freed with the last scope that holds it.
  return {
      {}, std::make_shared<const WeightTable>(WeightTable{std::move(tensors)}), tensor::DType::F32};
}

WeightScope push_weight_prefix(const WeightScope& scope, std::string segment) {
  // Working on a copy leaves the parent as it was, so sibling modules can be pushed from the same
  // scope.
  WeightScope pushed = scope;
  pushed.path.push_back(std::move(segment));
  return pushed;
}

std::string join_weight_name(const std::vector<std::string>& path, std::string_view leaf) {
  std::string name;
  for (const std::string& segment : path) {
    name += segment;
    name += '.';
  }
  name += leaf;
  return name;
}

tensor::TensorResult<tensor::Tensor> get_weight(const WeightScope& scope, std::string_view leaf,
                                                const tensor::Shape& shape) {
  // The shape is checked before the conversion, so a misfit costs no converted copy.
  TOVU_ASSIGN(tensor::Tensor stored, find_weight(scope, leaf, shape));
  return tensor::to_dtype(stored, scope.dtype);
}

tensor::TensorResult<tensor::Tensor> get_matrix_weight(const WeightScope& scope,
                                                       std::string_view leaf,
                                                       const tensor::Shape& shape) {
  TOVU_ASSIGN(tensor::Tensor stored, find_weight(scope, leaf, shape));
  if (stored.dtype() == tensor::DType::F16 || stored.dtype() == tensor::DType::BF16) return stored;
  return tensor::to_dtype(stored, scope.dtype);
}

}  // namespace tovu::tts::model
