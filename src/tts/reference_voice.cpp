/*
 * Turns a recording of a speaker into the model state that carries the voice. The samples travel
 * as rows of (channels, samples), are resampled to the model's rate, padded to whole codec frames
 * and encoded chunk by chunk into latent frames. Those are projected to the model's width and run
 * through the conditioning pass. encode_reference_voice drives the whole path, and
 * reference_conditioning does everything before the last pass. Faults in the recording are checked
 * for early, where the message can still speak of the recording.
 */
#include "tts/reference_voice.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "audio/sample_rates.h"
#include "audio/wav_reader.h"
#include "tensor/linalg.h"
#include "tensor/views.h"
#include "tts/frame_generator.h"
#include "tts/model/conv.h"
#include "tts/model/mimi_transformer.h"
#include "tts/septic_resampler.h"

namespace tovu::tts {

namespace fs = std::filesystem;
using tensor::Tensor;
using tensor::TensorResult;
using tensor::wrap_tensor_result;

namespace {

// (1, C, length) with zeros appended up to a whole number of frames.
TensorResult<Tensor> pad_to_frames(const Tensor& audio, uint64_t frame_samples) {
  const size_t length = audio.dim(2);
  // With 5000 samples and frames of 1920 the rest is 1160, so 760 zeros are added to make 5760,
  // three frames. frame_samples must not be zero; reference_conditioning makes sure of that.
  const size_t rest = length % frame_samples;
  if (rest == 0) return audio;
  TOVU_ASSIGN(Tensor zeros,
              tensor::zeros({audio.dim(0), audio.dim(1), frame_samples - rest}, audio.dtype()));
  return tensor::cat({audio, zeros}, 2);
}

// (1, D, N) latent frames → (1, N, d_model) through the speaker projection,
// with the begin-of-voice row in front when the model has one.
TensorResult<Tensor> project_speaker(const model::TTSModel& model, const Tensor& latents) {
  TOVU_ASSIGN(Tensor time_major, tensor::transpose(latents, 1, 2));
  TOVU_ASSIGN(time_major, tensor::to_dtype(time_major, tensor::DType::F32));
  const size_t frames = time_major.dim(1);
  // The batch axis is dropped so that the projection sees a plain matrix with one row per frame,
  // and is put back afterwards.
  TOVU_ASSIGN(Tensor flat, tensor::reshape(time_major, {frames, time_major.dim(2)}));
  TOVU_ASSIGN(Tensor projected, tensor::linear(flat, model.speaker_proj_weight));
  TOVU_ASSIGN(Tensor rows, tensor::reshape(projected, {1, frames, projected.dim(1)}));
  if (!model.bos_before_voice) return rows;
  // Brought to the type of the rows before joining. The result then has one row more than there
  // are latent frames.
  TOVU_ASSIGN(Tensor bos, tensor::to_dtype(*model.bos_before_voice, rows.dtype()));
  return tensor::cat({bos, rows}, 1);
}

// Asked twice on the way, before and after resampling, as either step can end with no samples.
Status<> check_has_audio(const Tensor& rows) {
  if (rows.dim(1) == 0) return error_from_format("the recording holds no audio");
  return {};
}

}  // namespace

Result<ReferenceSamples> read_reference_samples(const fs::path& path) {
  auto read = audio::read_wav_interleaved(path);
  if (!read) return audio::wrap_wav_error(read.error());
  const std::vector<float>& samples = read->samples;
  // One NaN or infinity would spread through the encoder into every value of
  // the voice, and every clip spoken with it would be silence.
  const auto bad =
      std::find_if(samples.begin(), samples.end(), [](float x) { return !std::isfinite(x); });
  if (bad != samples.end()) {
    // The index counts interleaved samples across the channels: in stereo, sample 5 is the second
    // channel of the third frame.
    return error_from_format("sample {} of the recording is not a finite number ({})",
                             bad - samples.begin(), *bad);
  }
  const size_t channels = read->format.channels;
  ReferenceSamples out;
  out.sample_rate = read->format.sample_rate;
  // Interleaved mono is already a single row, so it needs no rearranging.
  if (channels <= 1) {
    TOVU_ASSIGN(out.rows, wrap_tensor_result(tensor::from_vector(samples, {1, samples.size()})));
    return out;
  }
  // The division drops an incomplete last frame, so that the channels stay equally long.
  const size_t frames = samples.size() / channels;
  std::vector<float> planar(frames * channels);
  for (size_t c = 0; c < channels; ++c) {
    // Stereo L0 R0 L1 R1 becomes L0 L1 R0 R1: for channel 0 and frame 1, slot 1 takes sample 2.
    for (size_t f = 0; f < frames; ++f) planar[c * frames + f] = samples[f * channels + c];
  }
  TOVU_ASSIGN(out.rows, wrap_tensor_result(tensor::from_vector(planar, {channels, frames})));
  return out;
}

Result<Tensor> resample_reference_rows(const Tensor& rows, uint32_t from, uint32_t to) {
  const size_t channels = rows.dim(0), frames = rows.dim(1);
  if (from == to || frames == 0) return rows;
  // Output samples per input sample: going from 48000 to 24000 Hz gives 0.5.
  const double ratio = static_cast<double>(to) / static_cast<double>(from);
  TOVU_ASSIGN(std::vector<float> all, wrap_tensor_result(tensor::to_flat_vec<float>(rows)));
  std::vector<std::vector<float>> converted;
  // Starts at the largest value so that the first channel sets the length. The rows are cut to the
  // shortest result below, since a tensor needs them equally long.
  size_t length = std::numeric_limits<size_t>::max();
  for (size_t c = 0; c < channels; ++c) {
    std::span<const float> row(all.data() + c * frames, frames);
    TOVU_ASSIGN(std::vector<float> out, septic_resample(row, ratio));
    length = std::min(length, out.size());
    converted.push_back(std::move(out));
  }
  std::vector<float> joined;
  joined.reserve(channels * length);
  for (const auto& row : converted) joined.insert(joined.end(), row.begin(), row.begin() + length);
  return wrap_tensor_result(tensor::from_vector(joined, {channels, length}));
}

// Picks how many frames are encoded at once. Up to 120 frames go through as one chunk; 500 frames
// give four chunks of 120 and one of 20. A configured size overrides the table. The result is at
// least 1, because the encoding loop advances by it and would not end with 0.
uint64_t reference_chunk_frames(uint64_t n, std::optional<uint64_t> encode_chunk) {
  if (encode_chunk) return std::max<uint64_t>(*encode_chunk, 1);
  if (n <= 120) return std::max<uint64_t>(n, 1);
  if (n <= 600) return 120;
  if (n <= 1800) return 180;
  return 240;
}

// Expects audio of shape (1, C, samples) that is not empty, and a chunk size above zero. Padding
// beforehand makes even the shorter last chunk a whole number of frames.
TensorResult<Tensor> encode_reference_audio(const model::Mimi& mimi, const Tensor& audio,
                                            uint64_t chunk_samples) {
  // One state runs through the layers, the transformer and the downsampling for all chunks, so
  // each chunk continues from the one before. The chunks must therefore be encoded in order, and
  // step counts chunks, not frames.
  model::ModelState state;
  std::vector<Tensor> latents;
  const size_t total = audio.dim(2);
  uint64_t step = 0;
  for (size_t start = 0; start < total; start += chunk_samples, ++step) {
    const size_t length = static_cast<size_t>(std::min<uint64_t>(chunk_samples, total - start));
    TOVU_ASSIGN(Tensor chunk, tensor::narrow(audio, 2, start, length));
    TOVU_ASSIGN(Tensor y, model::run_layers(mimi.encoder.layers, chunk, state, step));
    TOVU_ASSIGN(std::vector<Tensor> outputs,
                model::mimi_transformer_forward(mimi.encoder_transformer, y, state));
    if (outputs.empty()) return tensor::tensor_error("the codec encoder transformer has no output");
    // Only the first of the transformer's outputs goes on.
    y = std::move(outputs.front());
    if (mimi.downsample) {
      TOVU_ASSIGN(y, model::streaming_conv1d_forward(*mimi.downsample, y, state, step));
    }
    latents.push_back(std::move(y));
  }
  // Joined along the time axis, in the order in which the chunks were encoded.
  return tensor::cat(latents, 2);
}

Result<Tensor> reference_conditioning(const model::TTSModel& model, const fs::path& path) {
  TOVU_ASSIGN(ReferenceSamples read, read_reference_samples(path));
  // Caught here so the user reads what is wrong with the recording rather
  // than a tensor error from deep inside the encoder.
  TOVU_TRY(check_has_audio(read.rows));
  // Channels are not mixed down or duplicated; a count that differs from the codec's is refused.
  if (read.rows.dim(0) != model.mimi.channels) {
    return error_from_format("the recording has {} channels; this voice model takes {}",
                             read.rows.dim(0), model.mimi.channels);
  }
  // Checked before resampling, which divides by this rate.
  if (!audio::is_supported_sample_rate(read.sample_rate)) {
    return error_from_format(
        "the recording's sample rate {} Hz is not supported (from {} to {} Hz)", read.sample_rate,
        audio::kLowestSampleRate, audio::kHighestSampleRate);
  }
  const auto model_rate = static_cast<uint32_t>(model.sample_rate);
  TOVU_ASSIGN(Tensor rows, resample_reference_rows(read.rows, read.sample_rate, model_rate));
  // A few samples can come out of the resampler as none at all.
  TOVU_TRY(check_has_audio(rows));
  // A codec at 24000 Hz with 12.5 frames per second has 1920 samples per frame.
  const uint64_t frame_samples = model::truncate_to_unsigned(
      static_cast<double>(model.mimi.sample_rate) / model.mimi.frame_rate);
  // Padding and the frame count below both divide by this number.
  if (frame_samples == 0) {
    return error_from_format("the codec's frame rate {} leaves no sample per frame at {} Hz",
                             model.mimi.frame_rate, model.mimi.sample_rate);
  }
  // Adds the batch axis in front: (C, samples) becomes (1, C, samples), the shape that padding and
  // encoding work on.
  TOVU_ASSIGN(Tensor batch, wrap_tensor_result(tensor::unsqueeze(rows, 0)));
  TOVU_ASSIGN(Tensor audio, wrap_tensor_result(pad_to_frames(batch, frame_samples)));
  // Divides without remainder, thanks to the padding.
  const uint64_t frames = audio.dim(2) / frame_samples;
  const uint64_t chunk = reference_chunk_frames(frames, model.encode_chunk);
  TOVU_ASSIGN(Tensor latents,
              wrap_tensor_result(encode_reference_audio(model.mimi, audio, chunk * frame_samples)));
  return wrap_tensor_result(project_speaker(model, latents));
}

Result<model::ModelState> encode_reference_voice(const model::TTSModel& model,
                                                 const fs::path& path) {
  TOVU_ASSIGN(Tensor conditioning, reference_conditioning(model, path));
  // Starts empty and is handed to the conditioning pass to fill; if that fails, the error is
  // returned and the partly filled state is dropped.
  model::ModelState voice;
  TOVU_TRY(run_conditioning_pass(model, conditioning, voice));
  return voice;
}

}  // namespace tovu::tts
