#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "common/error.h"
#include "common/result.h"
#include "tensor/tensor.h"
#include "tts/model/config.h"
#include "tts/model/flow_lm.h"
#include "tts/model/mimi.h"
#include "tts/model/model_state.h"
#include "tts/model/weight_scope.h"

namespace tovu::tts {
// The driver's tokenizer; the network only holds it for the driver.
class TextTokenizer;
}  // namespace tovu::tts

namespace tovu::tts::model {

// The text conditioner: the tokenizer (shared by every copy) and the token
// embedding table [n_bins + 1, dim] ("flow_lm.conditioner.embed.weight").
struct LookupTableConditioner {
  std::shared_ptr<const TextTokenizer> tokenizer;
  tensor::Tensor embed;
  size_t dim = 0;
};

// A loaded speech model: the network, its loose weights and the generation
// constants. Copies share every tensor.
struct TTSModel {
  FlowLM flow_lm;
  Mimi mimi;
  LookupTableConditioner conditioner;
  // [d_model, codec width]: codec encoder frames onto the flow model's width.
  tensor::Tensor speaker_proj_weight;
  // [1, 1, d_model], only when the configuration inserts it.
  std::optional<tensor::Tensor> bos_before_voice;
  // The current voice; empty after loading.
  std::optional<ModelState> voice_state;
  // Codec frames per chunk when encoding a reference voice; unset after loading.
  std::optional<uint64_t> encode_chunk;
  uint64_t flow_steps = 1;
  uint64_t sample_rate = 0;
  uint64_t d_model = 0;
  uint64_t latent_dim = 0;
  float temperature = 0.7f;
  float eos_threshold = -4.0f;
};

// Builds the whole network from the configuration and the weights under the
// root scope: the flow language model, the codec, the speaker projection and,
// when configured, the voice's leading embedding; the conditioner is moved
// in. The first missing or misshapen weight fails ("cannot find tensor {}",
// "shape mismatch for {}, expected: {}, got: {}") and nothing is returned.
Result<TTSModel> build_tts_model(Config config, LookupTableConditioner conditioner,
                                 WeightScope scope);

}  // namespace tovu::tts::model
