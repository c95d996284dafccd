/*
 * Loads the token embedding table for a text conditioner and packs it with the caller's tokenizer,
 * which is stored without being used here.
 */
#include "tts/model/text_conditioner.h"

#include <utility>

namespace tovu::tts::model {

Result<LookupTableConditioner> load_text_conditioner(
    const LookupTableConfig& table, const WeightScope& root,
    std::shared_ptr<const TextTokenizer> tokenizer) {
  LookupTableConditioner conditioner;
  conditioner.tokenizer = std::move(tokenizer);
  conditioner.dim = table.dim;
  const WeightScope embed =
      push_weight_prefix(push_weight_prefix(root, "flow_lm.conditioner"), "embed");
  // One row more than n_bins: 4000 bins need a weight of 4001 rows.
  TOVU_ASSIGN(conditioner.embed, tensor::wrap_tensor_result(
                                     get_weight(embed, "weight", {table.n_bins + 1, table.dim})));
  return conditioner;
}

}  // namespace tovu::tts::model
