/*
 * Finds the model folder and voice for a language, loads voices into model state and writes
 * finished clips. One language table drives the folder search, the built-in voice and the list of
 * required files, so these stay in step. A voice comes either from a safetensors file, whose
 * modules are converted one by one, or from an encoder run on a reference recording. Both loaders
 * replace the caller's state only after everything has succeeded. Clips are checked for non-finite
 * samples before any file is written.
 */
#include "pipeline/synth.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <vector>

#include "common/settings_defaults.h"
#include "common/text.h"
#include "pipeline/wav_writer.h"
#include "platform/app_files.h"
#include "tensor/safetensors.h"
#include "tensor/views.h"

namespace tovu::pipeline {
namespace {

namespace fs = std::filesystem;
using tensor::Tensor;
using tts::model::ModelState;
using tts::model::ModuleState;

// Ties a language code to the base name of its model folder and to its built-in voice. The views
// point at string literals, so they stay valid for the whole run.
struct Language {
  std::string_view code;
  std::string_view english_name;
  std::string_view voice;
};

constexpr std::string_view kDefaultVoice = "alba";

constexpr Language kLanguages[] = {
    {"en", "english", kDefaultVoice}, {"es", "spanish", "lola"},     {"fr", "french", "estelle"},
    {"de", "german", "juergen"},      {"it", "italian", "giovanni"}, {"pt", "portuguese", "rafael"},
};

constexpr uint32_t kClipSampleRate = 24000;

std::string path_text(const fs::path& p) { return utf8_lossy(p.string()); }

// The module map of one voice-file module: its cached keys and values and the
// attention counters at the end of the voice prompt.
Result<ModuleState> voice_module(std::string_view name,
                                 std::unordered_map<std::string, Tensor>& tensors) {
  auto cache = tensors.find("cache");
  auto offset_tensor = tensors.find("offset");
  if (cache == tensors.end() || offset_tensor == tensors.end()) {
    return error_from_format("unsupported voice-state module '{}' (no cache/offset)", name);
  }
  TOVU_ASSIGN(const std::vector<int64_t> offsets,
              tensor::wrap_tensor_result(tensor::to_vec1<int64_t>(offset_tensor->second)));
  // Only the first entry is used, but front() on an empty vector would be undefined.
  if (offsets.empty()) {
    return error_from_format("voice-state module '{}' has an empty offset", name);
  }
  const int64_t offset = offsets.front();
  // This call also validates the offset: split_voice_cache refuses a negative one, and narrow
  // refuses one beyond the cached positions. The narrowing cast for pos further down therefore
  // never sees a negative value.
  TOVU_ASSIGN(Tensor keys, tensor::wrap_tensor_result(split_voice_cache(cache->second, offset, 0)));
  TOVU_ASSIGN(Tensor values,
              tensor::wrap_tensor_result(split_voice_cache(cache->second, offset, 1)));
  TOVU_ASSIGN(Tensor pos,
              tensor::wrap_tensor_result(tensor::scalar(static_cast<uint32_t>(offset))));
  // The same count is stored as uint32 in pos and as int64 in l; a reader that asks for the other
  // type would not match.
  TOVU_ASSIGN(Tensor l, tensor::wrap_tensor_result(tensor::scalar(offset)));
  TOVU_ASSIGN(Tensor head, tensor::wrap_tensor_result(tensor::scalar(int64_t{0})));
  ModuleState module;
  tts::model::insert_state_tensor(module, "k_buf", std::move(keys));
  tts::model::insert_state_tensor(module, "v_buf", std::move(values));
  tts::model::insert_state_tensor(module, "pos", std::move(pos));
  tts::model::insert_state_tensor(module, "l", std::move(l));
  tts::model::insert_state_tensor(module, "head", std::move(head));
  return module;
}

}  // namespace

std::optional<std::string> tts_language_dir(std::string_view code, const fs::path& tts_root) {
  for (const Language& language : kLanguages) {
    if (language.code != code) continue;
    // The order matters: within each of the two passes below, the plain name wins over the "_24l"
    // name.
    const std::string names[] = {std::string(language.english_name),
                                 std::string(language.english_name) + "_24l"};
    for (const std::string& name : names) {
      if (tts_folder_complete(tts_root / name)) return name;
    }
    // Runs only when neither folder is complete. With a config.yaml in "spanish_24l" alone, "es"
    // gives "spanish_24l". The error_code overload keeps a failed lookup from throwing, so it
    // counts as no file.
    for (const std::string& name : names) {
      std::error_code ec;
      if (fs::is_regular_file(tts_root / name / "config.yaml", ec)) return name;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

std::string native_voice(std::string_view folder_name) {
  // Without a "_", find gives npos and substr keeps the whole name. "spanish_24l" is cut to
  // "spanish", which selects "lola".
  std::string_view base = folder_name.substr(0, folder_name.find('_'));
  for (const Language& language : kLanguages) {
    if (language.english_name == base) return std::string(language.voice);
  }
  return std::string(kDefaultVoice);
}

std::vector<std::string> tts_folder_files(std::string_view folder_name) {
  std::vector<std::string> files{"config.yaml", "tokenizer.model", "model.safetensors",
                                 "voice_" + std::string(kDefaultVoice) + ".safetensors"};
  const std::string voice = native_voice(folder_name);
  // The default voice is already in the list, so an English or unknown folder gets four files and
  // the other languages get five.
  if (voice != kDefaultVoice) files.push_back("voice_" + voice + ".safetensors");
  return files;
}

bool tts_folder_complete(const fs::path& folder) {
  // The last path component decides which voice file is required: a folder named "spanish" needs
  // voice_lola.safetensors, while "english" needs only voice_alba.safetensors.
  for (const std::string& file : tts_folder_files(folder.filename().string())) {
    if (!platform::is_file(folder / file)) return false;
  }
  return true;
}

Result<std::string> tts_model_missing_error(std::optional<std::string> found,
                                            std::string_view code) {
  if (found) return std::move(*found);
  return error_from_format("no LirraTTS model staged for '{}'", code);
}

tensor::TensorResult<Tensor> split_voice_cache(const Tensor& cache, int64_t offset, size_t which) {
  // Selecting on axis 0 removes that axis, leaving [batch, positions, heads, head width], so
  // positions are axis 1 from here on.
  TOVU_ASSIGN(Tensor half, tensor::select(cache, 0, which));
  // Must precede the cast to size_t, which would turn -1 into a huge length and make the error
  // text misleading.
  if (offset < 0) {
    return tensor::tensor_error("narrow: negative length {} for axis 1 of shape {}", offset,
                                tensor::format_shape(half.shape()));
  }
  TOVU_ASSIGN(Tensor kept, tensor::narrow(half, 1, 0, static_cast<size_t>(offset)));
  // Swaps positions and heads. With 4 positions, 2 heads, width 3 and offset 2, [1, 2, 2, 3] keeps
  // its shape but the order of its values changes.
  TOVU_ASSIGN(Tensor reordered, tensor::permute(kept, {0, 2, 1, 3}));
  return tensor::contiguous(reordered);
}

Status<> load_voice_state(std::optional<ModelState>& voice_state, const fs::path& path) {
  Result<tensor::TensorMap> file = tensor::wrap_tensor_result(tensor::read_safetensors(path));
  if (!file)
    return error_with_context("reading voice state " + path_text(path), std::move(file).error());
  std::unordered_map<std::string, std::unordered_map<std::string, Tensor>> modules;
  for (auto& [name, t] : *file) {
    // Splits at the first slash, so "m/extra/x" belongs to module "m" as tensor "extra/x".
    // voice_module looks up only "cache" and "offset" and ignores such extras.
    const size_t slash = name.find('/');
    if (slash == std::string::npos) {
      return error_from_format("voice state key without '/': {}", name);
    }
    modules[name.substr(0, slash)].emplace(name.substr(slash + 1), std::move(t));
  }
  ModelState state;
  // Tensors had to be grouped first, because a module can be converted only when both its cache
  // and its offset are at hand.
  for (auto& [name, tensors] : modules) {
    TOVU_ASSIGN(ModuleState module, voice_module(name, tensors));
    tts::model::insert_module_state(state, "flow_lm." + name, std::move(module));
  }
  if (state.empty()) return error_from_format("empty voice state: {}", path_text(path));
  // The caller's state is replaced only here, after every early return, which is what keeps the
  // previous voice on failure.
  voice_state = std::move(state);
  return {};
}

Status<> load_reference_voice(const ReferenceVoiceEncoder& encode,
                              std::optional<ModelState>& voice_state, const fs::path& path) {
  // The result is held locally so that a failed encoding leaves voice_state alone; the encoder's
  // own error follows the added context in the chain.
  Result<ModelState> state = encode(path);
  if (!state) {
    return error_with_context(
        fmt::format("embedding reference audio failed - the staged weights may be the no-cloning "
                    "set (accept the terms at {} and restage)",
                    settings::kVoiceCloningTermsPage),
        std::move(state).error());
  }
  voice_state = std::move(state).value();
  return {};
}

Status<> write_clip_wav(const fs::path& path, std::span<const float> samples) {
  // Such samples come from a broken voice or model. Written as silence, the
  // clip would count as done and the run would report success.
  const auto bad =
      std::find_if(samples.begin(), samples.end(), [](float x) { return !std::isfinite(x); });
  // The index in the message counts from 0, and the value is printed as nan, inf or -inf.
  if (bad != samples.end()) {
    return error_from_format("cannot write {}: sample {} is not a finite number ({})",
                             path_text(path), bad - samples.begin(), *bad);
  }
  return write_wav_mono16(path, kClipSampleRate, samples);
}

}  // namespace tovu::pipeline
