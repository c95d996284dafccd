/*
 * Each step feeds the next, and the first failure ends the run: engine and model come before the
 * audio, so a bad library or model is reported without touching the WAV file.
 */
#include "pipeline/transcribe_utterances.h"

#include "audio/wav_reader.h"
#include "pipeline/speech_engine.h"
#include "pipeline/speech_words.h"

namespace tovu::pipeline {

Result<std::vector<Utterance>> transcribe_utterances(const std::filesystem::path& library,
                                                     const std::filesystem::path& model_path,
                                                     const std::filesystem::path& wav) {
  auto api = bind_speech_engine(library);
  // Engine steps add a prefix naming the step; the TOVU_ASSIGN steps pass their error on as it is.
  if (!api) return error_from_format("parakeet: {}", api.error().plain_text());
  // The bound engine moves into the model, so `api` is spent after this line.
  auto model = load_speech_model(std::move(*api), model_path);
  if (!model) return error_from_format("parakeet model: {}", model.error().plain_text());
  TOVU_ASSIGN(audio::MonoBuffer audio, audio::read_wav_first_channel(wav));
  auto json = transcribe_pcm_json(*model, audio.samples, static_cast<int32_t>(audio.sample_rate));
  if (!json) return error_from_format("transcribe: {}", json.error().plain_text());
  TOVU_ASSIGN(std::vector<Word> words, parse_speech_json(*json));
  return words_to_utterances(words);
}

}  // namespace tovu::pipeline
