/*
 * Adapts the speech network's free functions to the pipeline's TtsEngine and TtsModel interfaces.
 * Loading a model folder yields an object that owns the network, and its methods pass that one
 * network, with the voice state stored inside it, to the matching function.
 */
#include "pipeline/speech_synthesis.h"

#include "tts/generate_audio.h"
#include "tts/load_tts_model.h"
#include "tts/reference_voice.h"
#include "tts/speak_lines.h"

namespace tovu::pipeline {
namespace {

class LirraTtsModel final : public TtsModel {
 public:
  explicit LirraTtsModel(tts::model::TTSModel model) : model_(std::move(model)) {}

  // The old state is dropped before the new one moves in; later synthesis calls receive the model
  // holding it.
  void set_voice_state(tts::model::ModelState state) override {
    model_.voice_state.reset();
    model_.voice_state = std::move(state);
  }

  Result<tts::model::ModelState> encode_reference_voice(
      const std::filesystem::path& recording) const override {
    return tts::encode_reference_voice(model_, recording);
  }

  Result<std::vector<float>> generate_audio(std::string_view text) override {
    return tts::generate_audio(model_, text);
  }

  uint32_t sample_rate() const override { return static_cast<uint32_t>(model_.sample_rate); }

  Status<> generate_clips(std::span<const std::string> texts, const ClipSink& done) override {
    return tts::speak_lines(model_, texts, done);
  }

 private:
  tts::model::TTSModel model_;
};

}  // namespace

Result<std::unique_ptr<TtsModel>> LirraTtsEngine::load_tts_model(
    const std::filesystem::path& model_dir) {
  // A failed load returns its error here, so no wrapper exists without a loaded network.
  TOVU_ASSIGN(tts::model::TTSModel model, tts::load_tts_model(model_dir));
  return std::unique_ptr<TtsModel>(new LirraTtsModel(std::move(model)));
}

}  // namespace tovu::pipeline
