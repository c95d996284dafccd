#pragma once

#include "tensor/tensor.h"

namespace tovu::tensor {

// One standard normal draw in double precision from the calling thread's own
// generator, which is seeded from the operating system and reseeded from it
// now and then. Threads never share random state.
double standard_normal();

// An f32 tensor of independent draws mean + std × z, each z a standard_normal
// draw converted to f32, filled row-major. A std that is not finite (the
// square root of a negative variance) fails with "variation parameter is
// non-finite in (log)normal distribution".
TensorResult<Tensor> randn(const Shape& shape, float mean, float std);

}  // namespace tovu::tensor
