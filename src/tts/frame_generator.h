#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/result.h"
#include "tensor/tensor.h"
#include "tts/model/flow_lm.h"
#include "tts/model/mimi.h"
#include "tts/model/model_state.h"
#include "tts/model/tts_model.h"
#include "tts/noise_stream.h"

namespace tovu::tts {

// Frames granted per word of a chunk, and on top of them, before the chunk is
// cut off without having signalled its end.
inline constexpr uint64_t kFramesPerWord = 13;
inline constexpr uint64_t kExtraFrames = 26;
// Frames still spoken after the end of speech is first signalled; short
// chunks (fewer than kShortChunkWords words) get more, as their ends are
// signalled early.
inline constexpr uint64_t kFramesAfterEos = 3;
inline constexpr uint64_t kShortChunkFramesAfterEos = 5;
inline constexpr size_t kShortChunkWords = 5;

// The next item of a frame sequence: a frame [1, 1, samples per frame], the
// end (no value), or a failure.
using FrameItem = Result<std::optional<tensor::Tensor>>;

// One chunk's generation: the network copies (sharing the model's tensors),
// the chunk's own states and the end-of-speech bookkeeping.
struct FrameGenerator {
  tensor::Tensor empty_text_embedding;  // [1, 0, d_model]
  model::FlowLM flow_lm;
  model::Mimi mimi;
  tensor::Tensor next_latent;  // [1, 1, latent_dim]: the next flow step's input
  model::ModelState flow_state;
  tensor::Tensor time_conditioning;  // one row per flow step
  model::ModelState codec_state;
  std::optional<uint64_t> first_eos_step;
  uint64_t frames_after_eos = kFramesAfterEos;
  float temperature = 0.0f;
  float eos_threshold = 0.0f;
  bool done = false;
  // Steps started so far, which is also the index of the next one.
  uint64_t step = 0;
  uint64_t max_frames = 0;
  // The flow step of frame `step`, run while the frame before it was decoded.
  std::optional<tensor::TensorResult<model::FlowLmStepResult>> ahead;
  // Where the flow steps draw their noise.
  NoiseStream noise;
};

// The end-of-speech bookkeeping once step k's flow step has or has not
// signalled the end: the first step that signalled it, and whether the
// sequence ends after frame k.
struct EndOfSpeech {
  std::optional<uint64_t> first_step;
  bool done = false;
};
EndOfSpeech end_of_speech_after(const FrameGenerator& generator, uint64_t k, bool signalled);

// The two halves of a frame, each advancing its own state: a flow step from
// `input` [1, 1, latent_dim], and the decoding of step k's latent
// [1, latent_dim] (denormalised and projected into the codec) into a frame.
tensor::TensorResult<model::FlowLmStepResult> run_flow_step(FrameGenerator& generator,
                                                            const tensor::Tensor& input);
tensor::TensorResult<tensor::Tensor> decode_frame(FrameGenerator& generator,
                                                  const tensor::Tensor& latent, uint64_t k);

// Runs one flow step and decodes its latent into a frame. The sequence ends
// after max_frames steps, or frames_after_eos frames after the step that
// first signalled the end of speech. When the sequence goes on, the next
// frame's flow step runs beside this frame's decoding (it needs only this
// frame's latent), so a frame costs about its longer half; the frames, their
// order and where the sequence ends are those of running the halves one
// after the other, and a failure of the step run ahead is the next call's. A
// failed step leaves the end-of-speech bookkeeping and the next input as
// they were.
FrameItem next_frame(FrameGenerator& generator);

// A chunk's frames: its generator, or the failure of preparing it, which is
// the only item before the end.
class FrameSequence {
 public:
  explicit FrameSequence(FrameGenerator generator)
      : generator_(std::make_unique<FrameGenerator>(std::move(generator))) {}
  explicit FrameSequence(Error failure) : failure_(std::move(failure)) {}

  FrameItem next();
  // Present unless preparing the chunk failed.
  FrameGenerator* generator() { return generator_.get(); }

 private:
  std::unique_ptr<FrameGenerator> generator_;
  std::optional<Error> failure_;
};

// Conditions a copy of `voice` on the prepared chunk text and readies the
// chunk's frames. Neither the model nor `voice` changes.
FrameSequence start_chunk_generation(const model::TTSModel& model, std::string chunk,
                                     const model::ModelState& voice);

// The mean of the flow network's time embeddings at the start (m / N) and the
// end ((m + 1) / N) of each of the model's N flow steps: [N, width].
Result<tensor::Tensor> flow_time_conditioning(const model::TTSModel& model);

// Feeds a conditioning sequence [1, L, d_model] through the flow language
// model's transformer into `state`, then advances every "offset" entry of the
// state by L. On failure `state` may hold a partial update.
Status<> run_conditioning_pass(const model::TTSModel& model, const tensor::Tensor& conditioning,
                               model::ModelState& state);

}  // namespace tovu::tts
