/*
 * Derives tensors from existing ones by computing a new shape, strides and offset and passing them
 * to Tensor::view, so elements stay where they are. Arguments are checked first, and a bad one
 * comes back as an error that names the shapes or sizes involved. transpose goes through permute
 * and squeeze through select, which keeps the stride handling in one place. reshape needs
 * row-major elements and so passes its input through contiguous first. cat allocates its result
 * and fills it through narrow, one slice per part.
 */
#include "tensor/views.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "tensor/inplace.h"

namespace tovu::tensor {
namespace {

// A tensor of rank 0 has no valid axis, so every axis is refused for it. `op` only labels the
// message.
TensorStatus check_axis(const Tensor& t, size_t axis, const char* op) {
  if (axis < t.rank()) return {};
  return tensor_error("{}: axis {} out of range for shape {}", op, axis, format_shape(t.shape()));
}

}  // namespace

TensorResult<Tensor> narrow(const Tensor& t, size_t axis, size_t start, size_t length) {
  TOVU_TRY(check_axis(t, axis, "narrow"));
  // The subtraction runs only once start <= dim is known, so it cannot wrap, whereas start +
  // length could overflow and pass. start == dim is accepted with length 0.
  if (start > t.dim(axis) || length > t.dim(axis) - start) {
    return tensor_error("narrow: start {} and length {} exceed axis {} of shape {}", start, length,
                        axis, format_shape(t.shape()));
  }
  Shape shape = t.shape();
  shape[axis] = length;
  // An empty result keeps the input's offset, since start may equal the axis length and the moved
  // offset could then lie past the last element.
  size_t offset = length == 0 ? t.offset() : t.offset() + start * t.strides()[axis];
  return t.view(std::move(shape), t.strides(), offset);
}

TensorResult<Tensor> select(const Tensor& t, size_t axis, size_t index) {
  TOVU_TRY(check_axis(t, axis, "select"));
  if (index >= t.dim(axis)) {
    return tensor_error("select: index {} out of range for axis {} of shape {}", index, axis,
                        format_shape(t.shape()));
  }
  Shape shape = t.shape();
  Shape strides = t.strides();
  // The fixed index moves into the offset before its stride is erased. On a dense [2, 3, 4] with
  // strides [12, 4, 1], index 3 of axis 2 adds 3 and leaves strides [12, 4].
  size_t offset = t.offset() + index * strides[axis];
  shape.erase(shape.begin() + axis);
  strides.erase(strides.begin() + axis);
  return t.view(std::move(shape), std::move(strides), offset);
}

TensorResult<Tensor> reshape(const Tensor& t, const Shape& shape) {
  // An element count that cannot be computed leaves the optional empty and is refused like a
  // mismatch.
  std::optional<size_t> count = checked_element_count(shape);
  if (!count || *count != t.numel()) {
    return tensor_error("reshape: cannot view shape {} as {}", format_shape(t.shape()),
                        format_shape(shape));
  }
  TOVU_ASSIGN(Tensor dense, contiguous(t));
  // The offset must come from `dense`, not `t`, because a copy has its own storage.
  return dense.view(shape, contiguous_strides(shape), dense.offset());
}

TensorResult<Tensor> permute(const Tensor& t, const std::vector<size_t>& order) {
  std::vector<bool> seen(t.rank(), false);
  bool valid = order.size() == t.rank();
  for (size_t i = 0; valid && i < order.size(); ++i) {
    // The range test comes first because it guards the index into `seen`. With the right length,
    // no axis out of range and none repeated, every axis occurs exactly once.
    valid = order[i] < t.rank() && !seen[order[i]];
    if (valid) seen[order[i]] = true;
  }
  if (!valid) {
    return tensor_error("permute: {} is not an order of the axes of shape {}", format_shape(order),
                        format_shape(t.shape()));
  }
  Shape shape(order.size());
  Shape strides(order.size());
  for (size_t i = 0; i < order.size(); ++i) {
    shape[i] = t.dim(order[i]);
    strides[i] = t.strides()[order[i]];
  }
  return t.view(std::move(shape), std::move(strides), t.offset());
}

TensorResult<Tensor> transpose(const Tensor& t, size_t axis0, size_t axis1) {
  TOVU_TRY(check_axis(t, axis0, "transpose"));
  TOVU_TRY(check_axis(t, axis1, "transpose"));
  std::vector<size_t> order(t.rank());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Equal axes leave the identity order, so the result has the input's shape and strides.
  std::swap(order[axis0], order[axis1]);
  return permute(t, order);
}

TensorResult<Tensor> squeeze(const Tensor& t, size_t axis) {
  TOVU_TRY(check_axis(t, axis, "squeeze"));
  if (t.dim(axis) != 1) {
    return tensor_error("squeeze: axis {} of shape {} is not of length 1", axis,
                        format_shape(t.shape()));
  }
  return select(t, axis, 0);
}

TensorResult<Tensor> unsqueeze(const Tensor& t, size_t axis) {
  if (axis > t.rank()) {
    return tensor_error("unsqueeze: axis {} out of range for shape {}", axis,
                        format_shape(t.shape()));
  }
  Shape shape = t.shape();
  Shape strides = t.strides();
  // The new axis has only index 0, so its stride never moves an address; this value is the one
  // that keeps a dense layout's strides row-major. Strides [12, 4, 1] of [2, 3, 4] with axis 1
  // become [12, 12, 4, 1].
  size_t stride = axis < t.rank() ? strides[axis] * shape[axis] : 1;
  shape.insert(shape.begin() + axis, 1);
  strides.insert(strides.begin() + axis, stride);
  return t.view(std::move(shape), std::move(strides), t.offset());
}

TensorResult<Shape> broadcast_shapes(const Shape& a, const Shape& b, const char* op) {
  const size_t rank = std::max(a.size(), b.size());
  Shape out(rank);
  for (size_t i = 0; i < rank; ++i) {
    // Shapes are aligned on the last axis and missing leading axes count as 1: [3, 4] with [2, 1,
    // 4] is read as [1, 3, 4] and gives [2, 3, 4].
    size_t da = i < rank - a.size() ? 1 : a[i - (rank - a.size())];
    size_t db = i < rank - b.size() ? 1 : b[i - (rank - b.size())];
    if (da != db && da != 1 && db != 1) {
      return tensor_error("{}: shapes {} and {} do not broadcast", op, format_shape(a),
                          format_shape(b));
    }
    // Taking the other length when one is 1 also covers 0: lengths 1 and 0 give 0, not the larger.
    out[i] = da == 1 ? db : da;
  }
  return out;
}

TensorResult<Tensor> broadcast_to(const Tensor& t, const Shape& shape) {
  // The min keeps the unsigned subtraction from wrapping when the target has fewer axes than `t`;
  // `valid` then skips the loop.
  const size_t lead = shape.size() - std::min(shape.size(), t.rank());
  bool valid = shape.size() >= t.rank();
  // Stride 0 makes every index of an axis read the same element, which is how added and stretched
  // axes repeat without a copy.
  Shape strides(shape.size(), 0);
  for (size_t i = lead; valid && i < shape.size(); ++i) {
    size_t d = t.dim(i - lead);
    valid = d == shape[i] || d == 1;
    if (d == shape[i] && d != 1) strides[i] = t.strides()[i - lead];
  }
  if (!valid) {
    return tensor_error("cannot broadcast shape {} to {}", format_shape(t.shape()),
                        format_shape(shape));
  }
  return t.view(shape, std::move(strides), t.offset());
}

TensorResult<Tensor> cat(const std::vector<Tensor>& parts, size_t axis) {
  if (parts.empty()) return tensor_error("cat: no tensors given");
  const Tensor& first = parts.front();
  TOVU_TRY(check_axis(first, axis, "cat"));
  Shape shape = first.shape();
  shape[axis] = 0;
  for (const Tensor& p : parts) {
    bool fits = p.dtype() == first.dtype() && p.rank() == first.rank();
    for (size_t i = 0; fits && i < p.rank(); ++i) fits = i == axis || p.dim(i) == first.dim(i);
    if (!fits) {
      return tensor_error("cat: cannot join {} {} to {} {} along axis {}", dtype_name(p.dtype()),
                          format_shape(p.shape()), dtype_name(first.dtype()),
                          format_shape(first.shape()), axis);
    }
    // Tested before adding, because a wrapped sum would allocate a result too short for its parts.
    if (p.dim(axis) > std::numeric_limits<size_t>::max() - shape[axis]) {
      return tensor_error("cat: joined length of axis {} is too large", axis);
    }
    shape[axis] += p.dim(axis);
  }
  TOVU_ASSIGN(Tensor out, Tensor::uninitialized(first.dtype(), shape));
  size_t start = 0;
  for (const Tensor& p : parts) {
    // The slices start where the previous one ended and together cover the whole axis, so no
    // element of the uninitialized result is left unwritten.
    TOVU_ASSIGN(Tensor slice, narrow(out, axis, start, p.dim(axis)));
    TOVU_TRY(copy_into(slice, p));
    start += p.dim(axis);
  }
  return out;
}

}  // namespace tovu::tensor
