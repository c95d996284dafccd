#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"

namespace tovu::pipeline {

// The speech-recognition library's entry points, in the order they are bound.
// Every one must be exported, also those the pipeline never calls.
inline constexpr std::array<std::string_view, 14> kSpeechEntryPoints = {
    "parakeet_capi_abi_version",
    "parakeet_capi_load",
    "parakeet_capi_free",
    "parakeet_capi_transcribe_pcm_lang",
    "parakeet_capi_transcribe_path_json",
    "parakeet_capi_transcribe_pcm_batch_json_lang",
    "parakeet_capi_stream_begin_lang",
    "parakeet_capi_stream_feed",
    "parakeet_capi_stream_finalize",
    "parakeet_capi_stream_drain_events",
    "parakeet_capi_free_events",
    "parakeet_capi_stream_free",
    "parakeet_capi_free_string",
    "parakeet_capi_last_error",
};

// The oldest interface version whose calls match the ones made here.
inline constexpr int32_t kSpeechAbiVersion = 5;

// The bound library. The library itself stays loaded for the rest of the
// process once its interface version was asked, so dropping this table
// unloads nothing.
struct SpeechEngineApi {
  int32_t (*abi_version)();
  void* (*load)(const char* model_path);
  int32_t (*free)(void* model);
  void* transcribe_pcm_lang;   // bound, never called
  void* transcribe_path_json;  // bound, never called
  // (model, samples, per-clip sample counts, clip count, sample rate, flags,
  // language) -> JSON owned by the engine, or null.
  char* (*transcribe_pcm_batch_json_lang)(void* model, const float* samples,
                                          const int32_t* sample_counts, int32_t clip_count,
                                          int32_t sample_rate, int32_t flags, const char* language);
  void* stream_begin_lang;    // bound, never called
  void* stream_feed;          // bound, never called
  void* stream_finalize;      // bound, never called
  void* stream_drain_events;  // bound, never called
  void* free_events;          // bound, never called
  void* stream_free;          // bound, never called
  void (*free_string)(char* text);
  // The reason for the model's last failure, owned by the engine, or null.
  const char* (*last_error)(void* model);
};

// A model loaded by the engine; released with the engine's free call.
class SpeechModel {
 public:
  // Takes over `handle` (non-null), loaded through `api`.
  SpeechModel(std::shared_ptr<const SpeechEngineApi> api, void* handle)
      : api_(std::move(api)), handle_(handle) {}
  SpeechModel(SpeechModel&& other) noexcept
      : api_(std::move(other.api_)), handle_(std::exchange(other.handle_, nullptr)) {}
  SpeechModel& operator=(SpeechModel&& other) noexcept;
  SpeechModel(const SpeechModel&) = delete;
  SpeechModel& operator=(const SpeechModel&) = delete;
  ~SpeechModel() { release(); }

  const SpeechEngineApi& api() const { return *api_; }
  void* handle() const { return handle_; }

 private:
  void release();

  std::shared_ptr<const SpeechEngineApi> api_;
  void* handle_;
};

// The three operations below fail with a one-text error that the caller
// flattens into its own message.

// Loads the library, binds all entry points and requires interface version
// kSpeechAbiVersion or later.
Result<std::shared_ptr<const SpeechEngineApi>> bind_speech_engine(
    const std::filesystem::path& library);

Result<SpeechModel> load_speech_model(std::shared_ptr<const SpeechEngineApi> api,
                                      const std::filesystem::path& model);

// Hands the whole clip to the engine in one call and returns its JSON text.
Result<std::string> transcribe_pcm_json(const SpeechModel& model, std::span<const float> samples,
                                        int32_t sample_rate);

}  // namespace tovu::pipeline
