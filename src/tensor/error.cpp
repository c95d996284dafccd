/*
 * Carries a tensor failure's message over into the system's Error.
 */
#include "tensor/error.h"

namespace tovu::tensor {

Error wrap_tensor_error(TensorError failure) { return Error(failure.message()); }

}  // namespace tovu::tensor
