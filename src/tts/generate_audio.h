#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/result.h"
#include "tts/frame_generator.h"
#include "tts/model/tts_model.h"

namespace tovu::tts {

// Yields one chunk's frames, one per call, then the end.
using FrameSource = std::function<FrameItem()>;
// Begins a chunk's generation; preparing it happens here, its failure being
// the source's first item.
using ChunkStarter = std::function<FrameSource(std::string chunk)>;

// The samples of every frame of every chunk, in order. A chunk starts only
// after the previous one has ended; the first failure ends the whole text and
// no later chunk starts. "No audio generated" when no chunk gave a frame.
Result<std::vector<float>> speak_chunks(std::vector<std::string> chunks, const ChunkStarter& start);

// Speaks a text in the model's voice: mono samples at the model's sample
// rate. Every chunk starts from the same voice state; neither the model nor
// its voice changes. Fails with "no voice set" when the model has no voice.
Result<std::vector<float>> generate_audio(const model::TTSModel& model, std::string_view text);

}  // namespace tovu::tts
