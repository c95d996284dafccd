/*
 * Generates the audio of one chunk of text, a frame per call. Preparation copies the voice's
 * state, runs the text through the transformer to fill the attention caches, and gathers what the
 * loop needs in a FrameGenerator. Each next_frame call then takes one latent from a flow step,
 * decodes it into samples and keeps it as the input of the following step. That following step
 * already runs beside the decoding, and its result waits in g.ahead. The conditioning pass at the
 * end works on a model state directly, filling its caches and advancing its offsets.
 */
#include "tts/frame_generator.h"

#include <utility>
#include <vector>

#include "tensor/elementwise.h"
#include "tensor/inplace.h"
#include "tensor/linalg.h"
#include "tensor/thread_pool.h"
#include "tensor/views.h"
#include "tts/embed_text_tokens.h"
#include "tts/errors.h"
#include "tts/model/flow_net.h"
#include "tts/model/transformer.h"
#include "tts/prepare_text.h"
#include "tts/text_tokenizer.h"
#include "tts/words.h"

namespace tovu::tts {
namespace {

using tensor::Tensor;
using tensor::wrap_tensor_result;

// The token ids of a prepared text as a [1, n] u32 tensor.
Result<Tensor> encode_tokens(const model::TTSModel& model, std::string_view prepared) {
  Result<std::vector<uint32_t>> ids = model.conditioner.tokenizer->encode(prepared);
  if (!ids) return text_encode_error(ids.error());
  return wrap_tensor_result(tensor::from_vector(*ids, {1, ids->size()}));
}

// Gives the state its own copy of every attention cache with slots to spare
// past its valid ones. The chunk writes its steps into those slots, in place;
// in storage shared with the voice, the chunks of other lines spoken at the
// same time would write theirs into the same slots.
tensor::TensorStatus own_spare_caches(model::ModelState& state) {
  for (auto& [path, module] : state) {
    const uint64_t valid = model::read_attention_counters(module).l;
    for (const char* name : {"k_buf", "v_buf"}) {
      auto cache = module.find(name);
      // Dimension 2 counts the slots. A cache of 100 slots with 60 valid is copied, while one with
      // 60 of 60 valid has nothing to spare and stays shared.
      if (cache == module.end() || cache->second.rank() != 4 || cache->second.dim(2) <= valid) {
        continue;
      }
      TOVU_ASSIGN(Tensor own, Tensor::uninitialized(cache->second.dtype(), cache->second.shape()));
      TOVU_TRY(tensor::copy_into(own, cache->second));
      cache->second = std::move(own);
    }
  }
  return {};
}

Result<FrameGenerator> prepare_chunk(const model::TTSModel& model, const std::string& chunk,
                                     const model::ModelState& voice) {
  FrameGenerator g;
  // Copies share the voice's tensors; the transformer writes only into
  // slots past the voice's own, and a full cache grows into new storage.
  g.flow_state = voice;
  // Has to come before the caches are filled below, which is the first write into this state.
  TOVU_TRY(wrap_tensor_result(own_spare_caches(g.flow_state)));
  g.codec_state = model::ModelState{};
  const std::string prepared = prepare_text(chunk);
  TOVU_ASSIGN(const Tensor ids, encode_tokens(model, prepared));
  TOVU_ASSIGN(const Tensor text, embed_text_tokens(model.conditioner, ids));
  TOVU_TRY(wrap_tensor_result(
      model::fill_transformer_caches(model.flow_lm.transformer, text, g.flow_state)));
  // The frame budget counts the words of the prepared text, whereas the short-chunk test below
  // counts those of the chunk as it was passed in.
  g.max_frames = kFramesPerWord * count_words(prepared) + kExtraFrames;
  g.frames_after_eos =
      count_words(chunk) < kShortChunkWords ? kShortChunkFramesAfterEos : kFramesAfterEos;
  // The first step has no earlier latent, so the start embedding takes its place, shaped as a
  // sequence of one.
  TOVU_ASSIGN(g.next_latent,
              wrap_tensor_result(tensor::reshape(model.flow_lm.bos_emb, {1, 1, model.latent_dim})));
  g.flow_lm = model.flow_lm;
  g.mimi = model::clone_mimi(model.mimi);
  TOVU_ASSIGN(g.time_conditioning, flow_time_conditioning(model));
  // The text is already in the attention caches, so the flow steps get a text of length zero.
  TOVU_ASSIGN(g.empty_text_embedding, wrap_tensor_result(tensor::zeros({1, 0, model.d_model})));
  g.temperature = model.temperature;
  g.eos_threshold = model.eos_threshold;
  return g;
}

}  // namespace

// Works on flow_state and the noise source, while decode_frame works on the codec and codec_state.
// next_frame relies on this separation to run both at once.
tensor::TensorResult<model::FlowLmStepResult> run_flow_step(FrameGenerator& g,
                                                            const Tensor& input) {
  return model::flow_lm_step(g.flow_lm, g.temperature, g.eos_threshold, input,
                             g.empty_text_embedding, g.flow_state, g.time_conditioning,
                             [&g] { return g.noise.next(); });
}

// The first signal fixes the step and later ones do not move it. With a signal at step 10 and 3
// frames after it, done turns true at step 13. The result is returned and not stored, so the
// caller decides when g changes.
EndOfSpeech end_of_speech_after(const FrameGenerator& g, uint64_t k, bool signalled) {
  EndOfSpeech end{g.first_eos_step};
  if (signalled && !end.first_step) end.first_step = k;
  end.done = end.first_step && k >= *end.first_step + g.frames_after_eos;
  return end;
}

tensor::TensorResult<Tensor> decode_frame(FrameGenerator& g, const Tensor& latent, uint64_t k) {
  // Brings the latent back to its unnormalised range. The scaling has to precede the shift by the
  // mean.
  TOVU_ASSIGN(Tensor x, tensor::mul(latent, g.flow_lm.emb_std));
  TOVU_ASSIGN(x, tensor::add(x, g.flow_lm.emb_mean));
  // A kernel-1 convolution over one time step is a product with its matrix.
  const Tensor& proj = g.mimi.output_proj;
  TOVU_ASSIGN(const Tensor matrix, tensor::reshape(proj, {proj.dim(0), proj.dim(1)}));
  TOVU_ASSIGN(x, tensor::linear(x, matrix));
  // Puts back a time axis of length one, which the matrix product worked without.
  TOVU_ASSIGN(x, tensor::unsqueeze(x, 2));
  return model::mimi_decode_step(g.mimi, x, g.codec_state, k);
}

// Gives one row per flow step, the average of the embeddings of its start and end times. With 4
// steps, row 1 embeds 0.25 and 0.5. The rows depend only on the model, so a chunk computes them
// once.
Result<Tensor> flow_time_conditioning(const model::TTSModel& model) {
  const model::FlowNet& net = model.flow_lm.flow_net;
  if (net.time_embed.size() != 2) {
    return tensor::wrap_tensor_error(tensor::tensor_error(
        "the flow network has {} time embedders, not 2", net.time_embed.size()));
  }
  const double n = static_cast<double>(model.flow_steps);
  // Row by row, each time its own one-element tensor.
  auto row = [&](uint64_t m) -> tensor::TensorResult<Tensor> {
    const float start = static_cast<float>(static_cast<double>(m) / n);
    const float end = static_cast<float>(static_cast<double>(m + 1) / n);
    TOVU_ASSIGN(const Tensor s, tensor::from_vector(std::vector<float>{start}, {1}));
    TOVU_ASSIGN(const Tensor t, tensor::from_vector(std::vector<float>{end}, {1}));
    TOVU_ASSIGN(const Tensor at_start, model::time_embed_forward(net.time_embed[0], s));
    TOVU_ASSIGN(const Tensor at_end, model::time_embed_forward(net.time_embed[1], t));
    TOVU_ASSIGN(const Tensor sum, tensor::add(at_start, at_end));
    return tensor::affine(sum, 1.0 / static_cast<double>(net.time_embed.size()), 0.0);
  };
  std::vector<Tensor> rows;
  for (uint64_t m = 0; m < model.flow_steps; ++m) {
    TOVU_ASSIGN(Tensor r, wrap_tensor_result(row(m)));
    rows.push_back(std::move(r));
  }
  return wrap_tensor_result(tensor::cat(rows, 0));
}

// An empty optional marks the end, reached by the frame budget or by the end of speech. The frame
// on which done turns true is still returned, and the call after it ends the sequence.
FrameItem next_frame(FrameGenerator& g) {
  if (g.step >= g.max_frames) return std::optional<Tensor>();
  const uint64_t k = g.step++;
  if (g.done) return std::optional<Tensor>();
  // After a successful call with more to come, this step has already run. If it failed there, the
  // error surfaces only now, so the frame decoded beside it was still delivered.
  tensor::TensorResult<model::FlowLmStepResult> step =
      g.ahead ? std::move(*g.ahead) : run_flow_step(g, g.next_latent);
  g.ahead.reset();
  TOVU_ASSIGN(model::FlowLmStepResult out, wrap_tensor_result(std::move(step)));
  TOVU_ASSIGN(Tensor next, wrap_tensor_result(tensor::unsqueeze(out.latent, 1)));
  const EndOfSpeech end = end_of_speech_after(g, k, out.end_of_speech);
  const bool done = end.done;
  std::optional<tensor::TensorResult<model::FlowLmStepResult>> ahead;
  std::optional<tensor::TensorResult<Tensor>> frame;
  // No step is run ahead when no call will use it: with a budget of 10 frames, step 9 only
  // decodes.
  if (!done && k + 1 < g.max_frames) {
    tensor::parallel_for(2, [&](size_t half) {
      if (half == 0) {
        ahead = run_flow_step(g, next);
      } else {
        frame = decode_frame(g, out.latent, k);
      }
    });
  } else {
    frame = decode_frame(g, out.latent, k);
  }
  TOVU_ASSIGN(Tensor samples, wrap_tensor_result(std::move(*frame)));
  // These fields are stored only after both halves have finished and the frame has decoded without
  // error, so neither half sees them change.
  g.first_eos_step = end.first_step;
  g.done = done;
  g.next_latent = std::move(next);
  g.ahead = std::move(ahead);
  return std::optional<Tensor>(std::move(samples));
}

// A failed preparation is reported by the first call only; later calls give the empty optional
// that ends the sequence.
FrameItem FrameSequence::next() {
  if (generator_) return next_frame(*generator_);
  if (failure_) {
    Error failure = std::move(*failure_);
    failure_.reset();
    return failure;
  }
  return std::optional<Tensor>();
}

FrameSequence start_chunk_generation(const model::TTSModel& model, std::string chunk,
                                     const model::ModelState& voice) {
  Result<FrameGenerator> generator = prepare_chunk(model, chunk, voice);
  if (!generator) return FrameSequence(std::move(generator).error());
  return FrameSequence(std::move(generator).value());
}

Status<> run_conditioning_pass(const model::TTSModel& model, const Tensor& conditioning,
                               model::ModelState& state) {
  TOVU_ASSIGN(const Tensor no_tokens,
              wrap_tensor_result(tensor::zeros({1, 0}, tensor::DType::I64)));
  TOVU_ASSIGN(const Tensor no_text, embed_text_tokens(model.conditioner, no_tokens));
  // The empty text has length zero along axis 1, so the joined input is as long as the
  // conditioning alone.
  TOVU_ASSIGN(const Tensor x, wrap_tensor_result(tensor::cat({conditioning, no_text}, 1)));
  TOVU_TRY(wrap_tensor_result(model::fill_transformer_caches(model.flow_lm.transformer, x, state)));
  const auto length = static_cast<int64_t>(conditioning.dim(1));
  // Moves each offset past the conditioning: an offset of 0 becomes 125 after 125 steps. Modules
  // without an offset, or with one that cannot be read as a 64-bit integer, are left as they are.
  for (auto& [path, module] : state) {
    auto offset = module.find("offset");
    if (offset == module.end()) continue;
    tensor::TensorResult<int64_t> old = tensor::scalar_value<int64_t>(offset->second);
    if (!old) continue;
    tensor::TensorResult<Tensor> advanced = tensor::scalar(*old + length);
    if (advanced) offset->second = std::move(*advanced);
  }
  return {};
}

}  // namespace tovu::tts
