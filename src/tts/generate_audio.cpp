/*
 * Turns a text into one run of samples by splitting it into chunks, pulling each chunk's frames
 * until its end and appending their values in order.
 */
#include "tts/generate_audio.h"

#include <memory>
#include <utility>

#include "tts/chunks.h"

namespace tovu::tts {

Result<std::vector<float>> speak_chunks(std::vector<std::string> chunks,
                                        const ChunkStarter& start) {
  std::vector<float> samples;
  for (std::string& chunk : chunks) {
    const FrameSource frames = start(std::move(chunk));
    for (;;) {
      // A failure returns from here, dropping the samples gathered so far.
      TOVU_ASSIGN(std::optional<tensor::Tensor> frame, frames());
      if (!frame) break;
      TOVU_ASSIGN(const std::vector<float> values,
                  tensor::wrap_tensor_result(tensor::to_flat_vec<float>(*frame)));
      samples.insert(samples.end(), values.begin(), values.end());
    }
  }
  if (samples.empty()) return error_from_message("No audio generated");
  return samples;
}

Result<std::vector<float>> generate_audio(const model::TTSModel& model, std::string_view text) {
  if (!model.voice_state) return error_from_message("no voice set");
  std::vector<std::string> chunks = split_into_chunks(text, *model.conditioner.tokenizer);
  const model::ModelState voice = *model.voice_state;
  return speak_chunks(std::move(chunks), [&](std::string chunk) -> FrameSource {
    // A std::function must be copyable, but a FrameSequence holds a unique_ptr and is not, so the
    // closure shares ownership of it and keeps it alive between calls.
    auto sequence =
        std::make_shared<FrameSequence>(start_chunk_generation(model, std::move(chunk), voice));
    return [sequence] { return sequence->next(); };
  });
}

}  // namespace tovu::tts
