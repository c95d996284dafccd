#pragma once

#include <memory>

#include "common/error.h"
#include "common/result.h"
#include "tts/model/config.h"
#include "tts/model/tts_model.h"
#include "tts/model/weight_scope.h"

namespace tovu::tts::model {

// The text conditioner over `tokenizer` (none for a network that is never
// given text): the token embedding table "flow_lm.conditioner.embed.weight"
// [n_bins + 1, dim] from the root scope.
Result<LookupTableConditioner> load_text_conditioner(
    const LookupTableConfig& table, const WeightScope& root,
    std::shared_ptr<const TextTokenizer> tokenizer);

}  // namespace tovu::tts::model
