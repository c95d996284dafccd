#pragma once

#include "tensor/tensor.h"

namespace tovu::tensor {

// Writes the elements of `src` through the view `dst` into the storage it
// shares (for instance a slice of a cache made with narrow), in place. Both
// must have the same element type and shape. A source that shares the
// destination's storage is copied out first, so overlapping views are safe.
TensorStatus copy_into(Tensor dst, const Tensor& src);

}  // namespace tovu::tensor
