/*
 * Turns token ids into embedding rows, with a shortcut for an empty sequence.
 */
#include "tts/embed_text_tokens.h"

#include "tensor/indexing.h"

namespace tovu::tts {

Result<tensor::Tensor> embed_text_tokens(const model::LookupTableConditioner& conditioner,
                                         const tensor::Tensor& ids) {
  // The rank is tested first because the second dimension exists only from rank 2 on.
  if (ids.rank() >= 2 && ids.dim(1) == 0) {
    return tensor::wrap_tensor_result(tensor::zeros({ids.dim(0), 0, conditioner.dim}));
  }
  return tensor::wrap_tensor_result(tensor::gather_rows(conditioner.embed, ids));
}

}  // namespace tovu::tts
