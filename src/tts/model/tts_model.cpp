/*
 * Assembles a speech model from its configuration and root weight scope. The lookups run in a
 * fixed order, flow language model, codec, speaker projection, then leading embedding, so the
 * first failure in that order is the one returned.
 */
#include "tts/model/tts_model.h"

#include <utility>

#include "tts/model/speaker_weights.h"

namespace tovu::tts::model {
namespace {

tensor::TensorResult<TTSModel> build(const Config& config, LookupTableConditioner conditioner,
                                     const WeightScope& root) {
  const uint64_t d_model = config.flow_lm.transformer.d_model;
  const uint64_t latent_dim = config.mimi.quantizer.dimension;
  TTSModel model;
  TOVU_ASSIGN(model.flow_lm, build_flow_lm(config.flow_lm, latent_dim, root));
  TOVU_ASSIGN(model.mimi, build_codec(config.mimi, root));
  // An inner dimension, when configured, takes precedence over the quantizer's output dimension as
  // the projection's second size.
  const uint64_t codec_width =
      config.mimi.inner_dim.value_or(config.mimi.quantizer.output_dimension);
  TOVU_ASSIGN(model.speaker_proj_weight, load_speaker_proj_weight(root, d_model, codec_width));
  // Without the flag the tensor is not looked up, so weights lacking it still load.
  if (config.flow_lm.insert_bos_before_voice) {
    TOVU_ASSIGN(model.bos_before_voice, load_bos_before_voice(root, {1, 1, d_model}));
  }
  model.conditioner = std::move(conditioner);
  // The values from here on that do not come from the configuration are fixed starting settings.
  model.encode_chunk = std::nullopt;
  model.flow_steps = 1;
  model.sample_rate = config.mimi.sample_rate;
  model.d_model = d_model;
  model.latent_dim = latent_dim;
  model.temperature = 0.7f;
  model.eos_threshold = -4.0f;
  return model;
}

}  // namespace

Result<TTSModel> build_tts_model(Config config, LookupTableConditioner conditioner,
                                 WeightScope scope) {
  // The configuration and the scope are released when this returns.
  return tensor::wrap_tensor_result(build(config, std::move(conditioner), scope));
}

}  // namespace tovu::tts::model
