/*
 * Splits texts into chunks, runs the chunks together through flow and decode steps, and hands the
 * joined samples to a sink line by line. speak() repeats three phases: admit() fills free places
 * from queue_, round() prepares new chunks beside the steps of the running ones, and advance()
 * retires those that are over. A chunk's stepping flag and waiting latent decide what work it
 * gets, and both must stay unset until its preparation has been joined.
 */
#include "tts/speak_lines.h"

#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "tensor/thread_pool.h"
#include "tensor/views.h"
#include "tts/chunks.h"
#include "tts/line_steps.h"

namespace tovu::tts {
namespace {

using tensor::Tensor;
using Clock = std::chrono::steady_clock;

// Chunks taking flow steps together per thread of the pool, when the caller
// leaves the width open.
constexpr size_t kChunksPerThread = 2;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Line {
  // One slot per chunk of the text, so chunks may end in any order and finish() still joins them
  // in order.
  std::vector<std::vector<float>> chunk_samples;
  size_t chunks_left = 0;
};

// One chunk of a line on its way through preparation, flow steps and
// decoding.
struct Chunk {
  size_t line = 0;
  size_t index = 0;
  std::string text;
  std::unique_ptr<FrameSequence> frames;
  std::vector<float> samples;
  // It takes another flow step.
  bool stepping = false;
  // A flow step's latent waiting to be decoded, and its step.
  std::optional<Tensor> latent;
  uint64_t latent_step = 0;

  // Needs a successful preparation: frames is null before it, and after a failed one the sequence
  // has no generator. Callers test stepping or latent first.
  FrameGenerator& generator() { return *frames->generator(); }
  // Still to take flow steps: a chunk in its last decoding makes room.
  bool busy() const { return !frames || stepping; }
};

class Speaker {
 public:
  Speaker(const model::TTSModel& model, std::span<const std::string> texts, const LineSink& sink,
          const SpeakLinesOptions& options)
      : model_(model), sink_(sink), options_(options), lines_(texts.size()) {
    // With the width left at 0, a pool of 3 threads gives 2 * 3 = 6 chunks.
    width_ = options.width ? options.width : kChunksPerThread * tensor::thread_count();
    for (size_t i = 0; i < texts.size(); ++i) {
      const std::vector<std::string> chunks =
          split_into_chunks(texts[i], *model.conditioner.tokenizer);
      lines_[i].chunk_samples.resize(chunks.size());
      lines_[i].chunks_left = chunks.size();
      for (size_t c = 0; c < chunks.size(); ++c) queue_.push_back({i, c, chunks[c]});
    }
  }

  Status<> run() {
    const auto began = Clock::now();
    Status<> done = speak();
    if (options_.times) options_.times->total_seconds += seconds_since(began);
    return done;
  }

 private:
  struct Pending {
    size_t line;
    size_t index;
    std::string text;
  };

  Status<> speak() {
    // A text that gave no chunks would never come up in advance(), so it is finished here. With
    // nothing to join, finish() fails and the run ends before any preparation.
    for (size_t i = 0; i < lines_.size(); ++i) {
      if (lines_[i].chunks_left == 0) TOVU_TRY(finish(i));
    }
    while (true) {
      admit();
      if (active_.empty()) return {};
      TOVU_TRY(round());
      TOVU_TRY(advance());
      // Lines finished in the round are handed over before a chunk that
      // failed to prepare in it ends the run.
      for (auto& chunk : active_) {
        // A failed preparation leaves a sequence without a generator, and its next() yields the
        // error. Of several failures, the chunk admitted first is reported.
        if (!chunk->frames->generator()) return std::move(chunk->frames->next()).error();
      }
    }
  }

  void admit() {
    size_t busy = 0;
    for (const auto& chunk : active_) busy += chunk->busy();
    // active_ can outgrow width_: with a width of 4 and one of 4 chunks just waiting for its last
    // decoding, busy is 3 and a fifth chunk comes in.
    for (; busy < width_ && !queue_.empty(); ++busy) {
      auto chunk = std::make_unique<Chunk>();
      chunk->line = queue_.front().line;
      chunk->index = queue_.front().index;
      chunk->text = std::move(queue_.front().text);
      queue_.pop_front();
      active_.push_back(std::move(chunk));
    }
  }

  FrameSequence start(std::string text) const {
    if (options_.start_chunk) return options_.start_chunk(std::move(text));
    return start_chunk_generation(model_, std::move(text), *model_.voice_state);
  }

  // Prepares the chunks just admitted while the others keep stepping: a
  // chunk's preparation takes as long as several frames, and the frames do
  // not wait for it.
  Status<> round() {
    std::vector<Chunk*> preparing;
    for (auto& chunk : active_) {
      if (!chunk->frames) preparing.push_back(chunk.get());
    }
    const auto began = Clock::now();
    if (preparing.empty()) {
      TOVU_TRY(frame_step());
    } else {
      std::atomic<bool> prepared{false};
      Status<> stepped;
      double prepare_seconds = 0.0;
      // Part 0 writes the new chunks' frames and text while part 1 looks at stepping and latent of
      // all active chunks. New chunks have neither set until both parts have joined, so the steps
      // pass over half-made ones.
      tensor::parallel_for(2, [&](size_t part) {
        if (part == 0) {
          const auto start_part = Clock::now();
          tensor::parallel_for(preparing.size(), [&](size_t i) {
            Chunk& chunk = *preparing[i];
            // Several chunks may be started at once on the pool, so options_.start_chunk must bear
            // concurrent calls.
            chunk.frames = std::make_unique<FrameSequence>(start(std::move(chunk.text)));
          });
          prepare_seconds = seconds_since(start_part);
          // Stops the loop below after the step under way. That loop also ends when
          // has_frame_work() turns false, or it would spin on empty steps until preparation is
          // over.
          prepared.store(true);
          return;
        }
        while (stepped && !prepared.load() && has_frame_work()) stepped = frame_step();
      });
      TOVU_TRY(std::move(stepped));
      if (SpeakLinesTimes* t = options_.times) {
        t->chunks += preparing.size();
        t->prepare_seconds += prepare_seconds;
      }
      for (Chunk* chunk : preparing) {
        FrameGenerator* g = chunk->frames->generator();
        if (!g) continue;
        // Set after the join and before the chunk's first flow step, so no step runs with the
        // generator's own stream.
        if (options_.noise) g->noise = options_.noise(chunk->line, chunk->index);
        // With max_frames at 0 the chunk never steps, and advance() retires it without samples.
        chunk->stepping = g->step < g->max_frames;
      }
    }
    if (SpeakLinesTimes* t = options_.times) t->round_seconds += seconds_since(began);
    return {};
  }

  bool has_frame_work() const {
    for (const auto& chunk : active_) {
      if (chunk->stepping || chunk->latent) return true;
    }
    return false;
  }

  // One flow step for every chunk that takes one beside the decoding of every
  // waiting latent. Chunks being prepared are neither.
  Status<> frame_step() {
    // Decoding runs one call behind the flow: the latent of step k is decoded beside step k + 1. A
    // chunk that runs to a max_frames of 3 takes four calls: step 0, step 1 with decode 0, step 2
    // with decode 1, then decode 2.
    std::vector<Chunk*> chunks;
    std::vector<FrameGenerator*> stepping, decoding;
    std::vector<Tensor> inputs, latents;
    std::vector<uint64_t> steps;
    for (auto& chunk : active_) {
      if (!chunk->stepping && !chunk->latent) continue;
      chunks.push_back(chunk.get());
      if (chunk->stepping) {
        stepping.push_back(&chunk->generator());
        inputs.push_back(chunk->generator().next_latent);
      }
      if (chunk->latent) {
        decoding.push_back(&chunk->generator());
        latents.push_back(*chunk->latent);
        steps.push_back(chunk->latent_step);
      }
    }
    if (chunks.empty()) return {};
    std::optional<tensor::TensorResult<std::vector<model::FlowLmStepResult>>> flow;
    std::optional<tensor::TensorResult<std::vector<Tensor>>> frames;
    std::array<double, 2> seconds{};
    tensor::parallel_for(2, [&](size_t part) {
      const auto start_part = Clock::now();
      if (part == 0) {
        flow = step_flow_lines(stepping, inputs);
      } else {
        frames = decode_lines(decoding, latents, steps);
      }
      seconds[part] = seconds_since(start_part);
    });
    if (SpeakLinesTimes* t = options_.times) {
      ++t->rounds;
      t->flow_steps += stepping.size();
      t->frames += decoding.size();
      t->flow_seconds += seconds[0];
      t->decode_seconds += seconds[1];
    }
    TOVU_ASSIGN(std::vector<Tensor> decoded, tensor::wrap_tensor_result(std::move(*frames)));
    TOVU_ASSIGN(std::vector<model::FlowLmStepResult> stepped,
                tensor::wrap_tensor_result(std::move(*flow)));
    // d and s follow the order in which the lists were filled. If A steps, B steps and decodes,
    // and C decodes, then stepping holds A, B and decoding holds B, C.
    size_t d = 0, s = 0;
    for (Chunk* chunk : chunks) {
      // The old latent must be used up before took_step() stores the new one; otherwise A, which
      // had nothing to decode, would take B's samples.
      if (chunk->latent) {
        TOVU_ASSIGN(const std::vector<float> values,
                    tensor::wrap_tensor_result(tensor::to_flat_vec<float>(decoded[d++])));
        chunk->samples.insert(chunk->samples.end(), values.begin(), values.end());
        chunk->latent.reset();
      }
      if (chunk->stepping) TOVU_TRY(took_step(*chunk, std::move(stepped[s++])));
    }
    return {};
  }

  // The bookkeeping of the chunk's flow step, as next_frame keeps it.
  static Status<> took_step(Chunk& chunk, model::FlowLmStepResult out) {
    FrameGenerator& g = chunk.generator();
    const uint64_t k = g.step++;
    const EndOfSpeech end = end_of_speech_after(g, k, out.end_of_speech);
    g.first_eos_step = end.first_step;
    g.done = end.done;
    TOVU_ASSIGN(g.next_latent, tensor::wrap_tensor_result(tensor::unsqueeze(out.latent, 1)));
    chunk.latent = std::move(out.latent);
    chunk.latent_step = k;
    // The last step still leaves its latent, so the chunk stays active for one more decoding. With
    // max_frames 3, k = 2 tests 3 < 3 and stepping ends.
    chunk.stepping = !end.done && k + 1 < g.max_frames;
    return {};
  }

  // Retires the chunks that are over and hands each line whose chunks are
  // all over to the sink.
  Status<> advance() {
    for (auto it = active_.begin(); it != active_.end();) {
      Chunk& chunk = **it;
      // Chunks whose preparation failed stay in active_ so that speak() can find them and return
      // their error.
      if (!chunk.frames || !chunk.frames->generator() || chunk.stepping || chunk.latent) {
        ++it;
        continue;
      }
      Line& line = lines_[chunk.line];
      line.chunk_samples[chunk.index] = std::move(chunk.samples);
      --line.chunks_left;
      // Copied out because the erase destroys the chunk, while line refers into lines_ and stays
      // valid.
      const size_t index = chunk.line;
      it = active_.erase(it);
      if (line.chunks_left == 0) TOVU_TRY(finish(index));
    }
    return {};
  }

  Status<> finish(size_t index) {
    std::vector<float> samples;
    for (std::vector<float>& part : lines_[index].chunk_samples) {
      samples.insert(samples.end(), part.begin(), part.end());
      part = {};
    }
    if (samples.empty()) return error_from_message("No audio generated");
    return sink_(index, std::move(samples));
  }

  const model::TTSModel& model_;
  const LineSink& sink_;
  const SpeakLinesOptions& options_;
  size_t width_ = 1;
  std::vector<Line> lines_;
  std::deque<Pending> queue_;
  std::vector<std::unique_ptr<Chunk>> active_;
};

}  // namespace

Status<> speak_lines(const model::TTSModel& model, std::span<const std::string> texts,
                     const LineSink& sink, const SpeakLinesOptions& options) {
  // Checked first because start() dereferences voice_state by default; it applies even when
  // start_chunk is given.
  if (!model.voice_state) return error_from_message("no voice set");
  return Speaker(model, texts, sink, options).run();
}

}  // namespace tovu::tts
