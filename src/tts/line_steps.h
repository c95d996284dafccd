#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "tensor/tensor.h"
#include "tts/frame_generator.h"
#include "tts/model/flow_lm.h"

// Frame steps of several chunks' generators at once, all of one model: each
// product reads every weight once for all of them and gives each
// generator's rows the values they get alone, while attention, states and
// noise stay each generator's own. A generator's frames are therefore the
// same whichever generators are stepped beside it, on any thread count.
namespace tovu::tts {

// The flow step of each generator from its input [1, 1, latent_dim]: its
// latent [1, latent_dim] and end-of-speech flag.
tensor::TensorResult<std::vector<model::FlowLmStepResult>> step_flow_lines(
    std::span<FrameGenerator* const> lines, std::span<const tensor::Tensor> inputs);

// Decodes each generator's latent [1, latent_dim] of the step numbered in
// `steps` into its frame [1, 1, samples per frame].
tensor::TensorResult<std::vector<tensor::Tensor>> decode_lines(
    std::span<FrameGenerator* const> lines, std::span<const tensor::Tensor> latents,
    std::span<const uint64_t> steps);

}  // namespace tovu::tts
