#include "pipeline/synth.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <vector>

#include "common/text.h"
#include "tensor/safetensors.h"
#include "tensor/views.h"

namespace tovu::pipeline {
namespace {

namespace fs = std::filesystem;
using tensor::Tensor;
using tts::model::ModelState;
using tts::model::ModuleState;

struct Language {
  std::string_view code;
  std::string_view english_name;
};

constexpr Language kLanguages[] = {
    {"en", "english"}, {"es", "spanish"}, {"fr", "french"},
    {"de", "german"},  {"it", "italian"}, {"pt", "portuguese"},
};

constexpr uint32_t kClipSampleRate = 24000;

std::string path_text(const fs::path& p) { return utf8_lossy(p.string()); }

void put_u16(std::array<unsigned char, 44>& h, size_t at, uint16_t v) {
  h[at] = static_cast<unsigned char>(v);
  h[at + 1] = static_cast<unsigned char>(v >> 8);
}

void put_u32(std::array<unsigned char, 44>& h, size_t at, uint32_t v) {
  for (size_t i = 0; i < 4; ++i) h[at + i] = static_cast<unsigned char>(v >> (8 * i));
}

// Clamped to [-1, 1], scaled by 32767 and truncated toward zero; NaN gives 0.
int16_t clip_sample(float x) {
  if (std::isnan(x)) return 0;
  float scaled = std::clamp(x, -1.0f, 1.0f) * 32767.0f;
  return static_cast<int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
}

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
  if (offsets.empty()) {
    return error_from_format("voice-state module '{}' has an empty offset", name);
  }
  const int64_t offset = offsets.front();
  TOVU_ASSIGN(Tensor keys, tensor::wrap_tensor_result(split_voice_cache(cache->second, offset, 0)));
  TOVU_ASSIGN(Tensor values,
              tensor::wrap_tensor_result(split_voice_cache(cache->second, offset, 1)));
  TOVU_ASSIGN(Tensor pos,
              tensor::wrap_tensor_result(tensor::scalar(static_cast<uint32_t>(offset))));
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

Error write_failure(int code) { return wrap_io_error(code); }

}  // namespace

std::optional<std::string> tts_language_dir(std::string_view code, const fs::path& tts_root) {
  for (const Language& language : kLanguages) {
    if (language.code != code) continue;
    const std::string names[] = {std::string(language.english_name),
                                 std::string(language.english_name) + "_24l"};
    for (const std::string& name : names) {
      std::error_code ec;
      if (fs::is_regular_file(tts_root / name / "config.yaml", ec)) return name;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

Result<std::string> tts_model_missing_error(std::optional<std::string> found,
                                            std::string_view code) {
  if (found) return std::move(*found);
  return error_from_format("no LirraTTS model staged for '{}'", code);
}

tensor::TensorResult<Tensor> split_voice_cache(const Tensor& cache, int64_t offset, size_t which) {
  TOVU_ASSIGN(Tensor half, tensor::select(cache, 0, which));
  if (offset < 0) {
    return tensor::tensor_error("narrow: negative length {} for axis 1 of shape {}", offset,
                                tensor::format_shape(half.shape()));
  }
  TOVU_ASSIGN(Tensor kept, tensor::narrow(half, 1, 0, static_cast<size_t>(offset)));
  TOVU_ASSIGN(Tensor reordered, tensor::permute(kept, {0, 2, 1, 3}));
  return tensor::contiguous(reordered);
}

Status<> load_voice_state(std::optional<ModelState>& voice_state, const fs::path& path) {
  Result<tensor::TensorMap> file = tensor::wrap_tensor_result(tensor::read_safetensors(path));
  if (!file)
    return error_with_context("reading voice state " + path_text(path), std::move(file).error());
  std::unordered_map<std::string, std::unordered_map<std::string, Tensor>> modules;
  for (auto& [name, t] : *file) {
    const size_t slash = name.find('/');
    if (slash == std::string::npos) {
      return error_from_format("voice state key without '/': {}", name);
    }
    modules[name.substr(0, slash)].emplace(name.substr(slash + 1), std::move(t));
  }
  ModelState state;
  for (auto& [name, tensors] : modules) {
    TOVU_ASSIGN(ModuleState module, voice_module(name, tensors));
    tts::model::insert_module_state(state, "flow_lm." + name, std::move(module));
  }
  if (state.empty()) return error_from_format("empty voice state: {}", path_text(path));
  voice_state = std::move(state);
  return {};
}

Status<> load_reference_voice(const ReferenceVoiceEncoder& encode,
                              std::optional<ModelState>& voice_state, const fs::path& path) {
  Result<ModelState> state = encode(path);
  if (!state) {
    return error_with_context(
        fmt::format("embedding reference audio failed - the staged weights may be the no-cloning "
                    "set (accept the terms at {} and restage)",
                    kVoiceCloningTermsPage),
        std::move(state).error());
  }
  voice_state = std::move(state).value();
  return {};
}

fs::path utterance_clip_path(const fs::path& work_dir, std::string_view code, size_t index) {
  return work_dir / fmt::format("utt_{}_{:03}.wav", code, index);
}

Status<> write_clip_wav(const fs::path& path, std::span<const float> samples) {
  const uint64_t data_bytes = uint64_t{samples.size()} * 2;
  if (data_bytes > std::numeric_limits<uint32_t>::max() - 36) {
    return error_from_format("a clip of {} samples is too long for a WAV file", samples.size());
  }
  std::array<unsigned char, 44> header{};
  std::memcpy(header.data(), "RIFF", 4);
  put_u32(header, 4, static_cast<uint32_t>(36 + data_bytes));
  std::memcpy(header.data() + 8, "WAVEfmt ", 8);
  put_u32(header, 16, 16);
  put_u16(header, 20, 1);
  put_u16(header, 22, 1);
  put_u32(header, 24, kClipSampleRate);
  put_u32(header, 28, kClipSampleRate * 2);
  put_u16(header, 32, 2);
  put_u16(header, 34, 16);
  std::memcpy(header.data() + 36, "data", 4);
  put_u32(header, 40, static_cast<uint32_t>(data_bytes));

  fs::path part = path;
  part.replace_extension(".part.wav");
  std::FILE* f = std::fopen(part.c_str(), "wb");
  if (!f) return write_failure(errno);
  bool ok = std::fwrite(header.data(), 1, header.size(), f) == header.size();
  for (size_t i = 0; ok && i < samples.size(); ++i) {
    const uint16_t v = static_cast<uint16_t>(clip_sample(samples[i]));
    const unsigned char bytes[2] = {static_cast<unsigned char>(v),
                                    static_cast<unsigned char>(v >> 8)};
    ok = std::fwrite(bytes, 1, 2, f) == 2;
  }
  int code = errno;
  if (std::fclose(f) != 0 && ok) {
    ok = false;
    code = errno;
  }
  if (ok && std::rename(part.c_str(), path.c_str()) != 0) {
    ok = false;
    code = errno;
  }
  if (!ok) {
    std::error_code ec;
    fs::remove(part, ec);
    return write_failure(code);
  }
  return {};
}

}  // namespace tovu::pipeline
