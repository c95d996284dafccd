#include "pipeline/speech_engine.h"

#include <limits>

#include "common/text.h"
#include "platform/dynlib.h"

namespace tovu::pipeline {
namespace {

template <typename Fn>
Fn entry(void* address) {
  return reinterpret_cast<Fn>(address);
}

}  // namespace

SpeechModel& SpeechModel::operator=(SpeechModel&& other) noexcept {
  if (this != &other) {
    release();
    api_ = std::move(other.api_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

void SpeechModel::release() {
  if (handle_ != nullptr) api_->free(handle_);
  handle_ = nullptr;
}

Result<std::shared_ptr<const SpeechEngineApi>> bind_speech_engine(
    const std::filesystem::path& library) {
  auto lib = platform::DynamicLibrary::open(library);
  if (!lib)
    return error_from_format("failed to load {}: {}", utf8_lossy(library.native()), lib.error());

  std::array<void*, kSpeechEntryPoints.size()> found{};
  for (size_t i = 0; i < kSpeechEntryPoints.size(); ++i) {
    auto sym = lib->symbol(kSpeechEntryPoints[i]);
    // Returning closes the library again: nothing of it was used yet.
    if (!sym) return error_from_format("missing symbol {}: {}", kSpeechEntryPoints[i], sym.error());
    found[i] = *sym;
  }
  // From here on the library stays loaded for the rest of the process, also
  // when its version is refused: code that ran inside it may have left
  // state behind.
  lib->leak();
  auto api = std::make_shared<SpeechEngineApi>(SpeechEngineApi{
      entry<int32_t (*)()>(found[0]),
      entry<void* (*)(const char*)>(found[1]),
      entry<int32_t (*)(void*)>(found[2]),
      found[3],
      found[4],
      entry<decltype(SpeechEngineApi::transcribe_pcm_batch_json_lang)>(found[5]),
      found[6],
      found[7],
      found[8],
      found[9],
      found[10],
      found[11],
      entry<void (*)(char*)>(found[12]),
      entry<const char* (*)(void*)>(found[13]),
  });
  const int32_t version = api->abi_version();
  if (version < kSpeechAbiVersion) {
    return error_from_format("parakeet ABI version {} is older than required {}", version,
                             kSpeechAbiVersion);
  }
  return std::shared_ptr<const SpeechEngineApi>(std::move(api));
}

Result<SpeechModel> load_speech_model(std::shared_ptr<const SpeechEngineApi> api,
                                      const std::filesystem::path& model) {
  // The path goes to the engine byte for byte: on this platform a path is
  // bytes, and re-encoding it could name another file.
  const std::string& bytes = model.native();
  if (bytes.find('\0') != std::string::npos)
    return error_from_message("path contains an interior NUL byte");
  void* handle = api->load(bytes.c_str());
  if (handle == nullptr) {
    // The engine's own reason names what in the model it could not read.
    const char* reason = api->last_error(nullptr);
    if (reason == nullptr) return error_from_format("failed to load model {}", utf8_lossy(bytes));
    return error_from_format("failed to load model {}: {}", utf8_lossy(bytes), utf8_lossy(reason));
  }
  return SpeechModel(std::move(api), handle);
}

Result<std::string> transcribe_pcm_json(const SpeechModel& model, std::span<const float> samples,
                                        int32_t sample_rate) {
  if (samples.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
    return error_from_message("audio clip too long for a single call");
  const int32_t count = static_cast<int32_t>(samples.size());
  const SpeechEngineApi& api = model.api();
  char* json = api.transcribe_pcm_batch_json_lang(model.handle(), samples.data(), &count, 1,
                                                  sample_rate, 0, nullptr);
  if (json == nullptr) {
    const char* reason = api.last_error(model.handle());
    return error_from_message(reason != nullptr ? utf8_lossy(reason) : "unknown error");
  }
  std::string text = utf8_lossy(json);
  api.free_string(json);
  return text;
}

}  // namespace tovu::pipeline
