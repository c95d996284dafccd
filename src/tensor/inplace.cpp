/*
 * Copies elements between equally shaped views of any strides, going through a temporary when both
 * share storage.
 */
#include "tensor/inplace.h"

#include "tensor/strided.h"

namespace tovu::tensor {

TensorStatus copy_into(Tensor dst, const Tensor& src) {
  if (dst.dtype() != src.dtype() || dst.shape() != src.shape()) {
    return tensor_error("copy_into: cannot write {} {} into {} {}", dtype_name(src.dtype()),
                        format_shape(src.shape()), dtype_name(dst.dtype()),
                        format_shape(dst.shape()));
  }
  Tensor from = src;
  // Shared storage alone triggers the copy, whether or not the views overlap. The nested call ends
  // there, since its destination is freshly allocated.
  if (src.same_storage(dst)) {
    TOVU_ASSIGN(from, Tensor::uninitialized(src.dtype(), src.shape()));
    TOVU_TRY(copy_into(from, src));
  }
  const size_t size = dtype_size(dst.dtype());
  const std::byte* s = from.bytes();
  std::byte* d = dst.mutable_bytes();
  detail::for_each_run<2>(
      dst.shape(), {&from.strides(), &dst.strides()}, {0, 0}, [&](auto off, size_t n, auto step) {
        // Runs dense on both sides go in one memcpy; offsets count elements, hence the factor
        // size.
        if (step[0] == 1 && step[1] == 1) {
          std::memcpy(d + off[1] * size, s + off[0] * size, n * size);
          return;
        }
        for (size_t i = 0; i < n; ++i) {
          std::memcpy(d + (off[1] + i * step[1]) * size, s + (off[0] + i * step[0]) * size, size);
        }
      });
  return {};
}

}  // namespace tovu::tensor
