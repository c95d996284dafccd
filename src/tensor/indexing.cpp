/*
 * Builds new tensors by comparing, masking and picking rows. compare and masked_fill take the same
 * path: check the element types, broadcast to the output shape, allocate the output uninitialized
 * and fill it run by run with for_each_run. gather_rows reads its indices into one integer type,
 * then copies whole rows with select and copy_into. Failures come back as a TensorError through
 * the result.
 */
#include "tensor/indexing.h"

#include "tensor/inplace.h"
#include "tensor/strided.h"
#include "tensor/views.h"

namespace tovu::tensor {
namespace {

template <typename Index>
TensorResult<std::vector<int64_t>> index_values(const Tensor& indices) {
  // Widening to int64_t keeps every value of the four accepted index types, so a negative index
  // stays negative and a large u32 stays positive until the range check.
  TOVU_ASSIGN(std::vector<Index> raw, to_flat_vec<Index>(indices));
  return std::vector<int64_t>(raw.begin(), raw.end());
}

TensorResult<std::vector<int64_t>> read_indices(const Tensor& indices) {
  switch (indices.dtype()) {
    case DType::I64:
      return index_values<int64_t>(indices);
    case DType::I32:
      return index_values<int32_t>(indices);
    case DType::U32:
      return index_values<uint32_t>(indices);
    case DType::U8:
      return index_values<uint8_t>(indices);
    default:
      return tensor_error("gather_rows: indices must be integers, got {}",
                          dtype_name(indices.dtype()));
  }
}

}  // namespace

TensorResult<Tensor> compare(const Tensor& a, const Tensor& b, Comparison op) {
  TOVU_TRY(expect_dtype(a, DType::F32, "compare"));
  TOVU_TRY(expect_dtype(b, DType::F32, "compare"));
  TOVU_ASSIGN(Shape shape, broadcast_shapes(a.shape(), b.shape(), "compare"));
  TOVU_ASSIGN(Tensor va, broadcast_to(a, shape));
  TOVU_ASSIGN(Tensor vb, broadcast_to(b, shape));
  TOVU_ASSIGN(Tensor out, Tensor::uninitialized(DType::Bool, shape));
  const float* pa = va.data<float>();
  const float* pb = vb.data<float>();
  uint8_t* po = out.mutable_data<uint8_t>();
  // With a NaN operand all five comparisons are false, so the mask holds 0 there. Equal leaves the
  // switch and is answered by the final return.
  auto holds = [op](float x, float y) {
    switch (op) {
      case Comparison::Less:
        return x < y;
      case Comparison::LessEqual:
        return x <= y;
      case Comparison::Greater:
        return x > y;
      case Comparison::GreaterEqual:
        return x >= y;
      case Comparison::Equal:
        break;
    }
    return x == y;
  };
  // Offsets and steps count elements, in the order a, b, out; a stretched axis is read again
  // rather than copied out first.
  detail::for_each_run<3>(shape, {&va.strides(), &vb.strides(), &out.strides()}, {0, 0, 0},
                          [&](auto off, size_t n, auto step) {
                            for (size_t i = 0; i < n; ++i) {
                              po[off[2] + i * step[2]] =
                                  holds(pa[off[0] + i * step[0]], pb[off[1] + i * step[1]]);
                            }
                          });
  return out;
}

TensorResult<Tensor> masked_fill(const Tensor& x, const Tensor& mask, float value) {
  TOVU_TRY(expect_dtype(x, DType::F32, "masked_fill"));
  TOVU_TRY(expect_dtype(mask, DType::Bool, "masked_fill"));
  // Only the mask is stretched; x keeps its shape, which is also the result's.
  TOVU_ASSIGN(Tensor vm, broadcast_to(mask, x.shape()));
  TOVU_ASSIGN(Tensor out, Tensor::uninitialized(DType::F32, x.shape()));
  const float* px = x.data<float>();
  const uint8_t* pm = vm.data<uint8_t>();
  float* po = out.mutable_data<float>();
  detail::for_each_run<3>(x.shape(), {&x.strides(), &vm.strides(), &out.strides()}, {0, 0, 0},
                          [&](auto off, size_t n, auto step) {
                            for (size_t i = 0; i < n; ++i) {
                              po[off[2] + i * step[2]] =
                                  pm[off[1] + i * step[1]] ? value : px[off[0] + i * step[0]];
                            }
                          });
  return out;
}

TensorResult<Tensor> gather_rows(const Tensor& table, const Tensor& indices) {
  // Without this check, begin() + 1 below would step past the end of an empty shape.
  if (table.rank() == 0) return tensor_error("gather_rows: a tensor without axes has no rows");
  TOVU_ASSIGN(std::vector<int64_t> rows, read_indices(indices));
  Shape shape = indices.shape();
  shape.insert(shape.end(), table.shape().begin() + 1, table.shape().end());
  // Rows are filled along a single leading axis first. A table [5, 2, 3] with indices [2, 2] is
  // gathered as [4, 2, 3] and returned as [2, 2, 2, 3].
  Shape flat = {rows.size()};
  flat.insert(flat.end(), table.shape().begin() + 1, table.shape().end());
  TOVU_ASSIGN(Tensor out, Tensor::uninitialized(table.dtype(), flat));
  for (size_t i = 0; i < rows.size(); ++i) {
    // The sign is tested before the cast to unsigned; negative indices do not count from the end.
    if (rows[i] < 0 || static_cast<uint64_t>(rows[i]) >= table.dim(0)) {
      return tensor_error("gather_rows: index {} out of range for {} rows", rows[i], table.dim(0));
    }
    TOVU_ASSIGN(Tensor row, select(table, 0, static_cast<size_t>(rows[i])));
    TOVU_ASSIGN(Tensor slot, select(out, 0, i));
    TOVU_TRY(copy_into(slot, row));
  }
  // Both shapes have the same number of elements in the same order, so regrouping the leading axis
  // needs no copy.
  return out.view(shape, contiguous_strides(shape), out.offset());
}

}  // namespace tovu::tensor
