#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "common/error.h"
#include "tensor/tensor.h"
#include "tts/model/mimi.h"
#include "tts/model/tts_model.h"

// Turning a recording of a speaker into the conditioning rows of a voice.
namespace tovu::tts {

// The samples of a WAV recording with its channels kept: (1, L) for a mono
// file, else (C, F) with row c holding channel c (a trailing incomplete frame
// is dropped). Samples are converted to f32 in [-1, 1]; the file's rate is
// returned beside them. A sample that is not a finite number is an error.
struct ReferenceSamples {
  tensor::Tensor rows;
  uint32_t sample_rate = 0;
};
Result<ReferenceSamples> read_reference_samples(const std::filesystem::path& path);

// Every row of (C, F) converted from `from` Hz to `to` Hz with the septic
// resampler; rows that already have the rate, or hold no sample, stay as they are.
Result<tensor::Tensor> resample_reference_rows(const tensor::Tensor& rows, uint32_t from,
                                               uint32_t to);

// Codec frames per encoder step for a recording of n frames: `encode_chunk`
// when set (1 for 0), else all of them up to 120, then 120, 180 or 240 as
// recordings grow, so that long recordings are encoded with bounded work.
uint64_t reference_chunk_frames(uint64_t n, std::optional<uint64_t> encode_chunk);

// The codec encoder over audio (1, C, T), T a whole number of frames, in
// steps of `chunk_samples` with one streaming state: (1, D, N), N latent
// frames. The state carries the convolution and attention context from step
// to step, so the result does not depend on the step length.
tensor::TensorResult<tensor::Tensor> encode_reference_audio(const model::Mimi& mimi,
                                                            const tensor::Tensor& audio,
                                                            uint64_t chunk_samples);

// The conditioning rows of a recording (1, N, d_model), or (1, N + 1, d_model)
// with the model's begin-of-voice row in front: read, resampled to the model's
// rate, padded to whole codec frames, encoded and projected with the speaker
// projection. The model is only read. A recording without audio (before or
// after resampling), of another channel count than the codec's, or at a rate
// outside the supported ones is refused.
Result<tensor::Tensor> reference_conditioning(const model::TTSModel& model,
                                              const std::filesystem::path& path);

// The voice of a recording: its conditioning rows run through the flow
// language model on a fresh state. The model is only read; the caller decides
// whether to make the state its voice. Errors carry no context of their own.
Result<model::ModelState> encode_reference_voice(const model::TTSModel& model,
                                                 const std::filesystem::path& path);

}  // namespace tovu::tts
