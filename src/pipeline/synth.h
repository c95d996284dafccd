#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "pipeline/clip_path.h"
#include "tensor/tensor.h"
#include "tts/model/model_state.h"

namespace tovu::pipeline {

// The text-to-speech folder name for a language code ("en", "es", "fr", "de",
// "it", "pt", matched exactly): the English name of the language, or that name
// followed by "_24l". The first of the two that holds every file of
// tts_folder_files is taken; when neither does, the first that holds a
// "config.yaml" file. Nothing for another code or when neither folder has one.
// A stray incomplete folder thus never hides a complete one.
std::optional<std::string> tts_language_dir(std::string_view code,
                                            const std::filesystem::path& tts_root);

// The built-in voice of a text-to-speech folder, by the part of its name before
// the first "_"; "alba" for anything unknown.
std::string native_voice(std::string_view folder_name);

// The files of a complete text-to-speech folder, in download order:
// config.yaml, tokenizer.model, model.safetensors, voice_alba.safetensors and,
// unless the built-in voice is alba, the built-in voice's file.
std::vector<std::string> tts_folder_files(std::string_view folder_name);

// Whether `folder` holds every file of tts_folder_files of its own name, each
// an existing file (not a folder).
bool tts_folder_complete(const std::filesystem::path& folder);

// The folder name, or the error that no model is staged for the language.
Result<std::string> tts_model_missing_error(std::optional<std::string> found,
                                            std::string_view code);

// Reads a voice file into a voice state and makes it `voice_state`. Each
// module "<name>/cache" with "<name>/offset" of the file becomes the attention
// state "flow_lm.<name>" with the cached keys and values of the first offset
// positions. On failure `voice_state` keeps its previous value.
Status<> load_voice_state(std::optional<tts::model::ModelState>& voice_state,
                          const std::filesystem::path& path);

// The key (which 0) or value (which 1) cache of a voice module, cut to its
// first `offset` positions, as a dense [batch, heads, offset, head width]
// tensor. The cache is [2, batch, positions, heads, head width].
tensor::TensorResult<tensor::Tensor> split_voice_cache(const tensor::Tensor& cache, int64_t offset,
                                                       size_t which);

// Turns a reference recording into a voice state; the speech driver supplies it.
using ReferenceVoiceEncoder =
    std::function<Result<tts::model::ModelState>(const std::filesystem::path& recording)>;

// Makes the voice of a reference recording `voice_state`; on failure it keeps
// its previous value.
Status<> load_reference_voice(const ReferenceVoiceEncoder& encode,
                              std::optional<tts::model::ModelState>& voice_state,
                              const std::filesystem::path& path);

// Writes a clip as 16-bit mono PCM WAV at 24000 Hz. The file is written under
// a temporary name beside it and renamed into place once complete, so a clip
// that exists is always whole. A clip holding a sample that is not a finite
// number is refused and nothing is written.
Status<> write_clip_wav(const std::filesystem::path& path, std::span<const float> samples);

}  // namespace tovu::pipeline
