#pragma once

#include "common/error.h"
#include "common/result.h"
#include "tensor/tensor.h"
#include "tts/model/tts_model.h"

namespace tovu::tts {

// The embedding-table rows of the token ids: the shape of `ids` with the
// table's width appended. Ids of shape [B, 0, ...] give zeros [B, 0, dim]
// without a lookup; an id outside the table is the tensor layer's index error.
Result<tensor::Tensor> embed_text_tokens(const model::LookupTableConditioner& conditioner,
                                         const tensor::Tensor& ids);

}  // namespace tovu::tts
