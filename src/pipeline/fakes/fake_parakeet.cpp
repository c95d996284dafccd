// A stand-in speech engine for the binding's tests. Built in variants that
// differ in the interface version they report and in one entry point left
// out. The model file scripts what transcription returns:
//   "!null"          -> null, with no last-error text
//   "!error <text>"  -> null, with <text> as the last error
//   anything else    -> that text, as the engine's JSON
// A model path that names no readable file fails to load, and so does a file
// that reads "!unloadable <text>", with <text> as the last error of no model.

#include <malloc.h>
#include <stdint.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "fake_parakeet.h"

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

FakeParakeetRecord record;

struct Model {
  std::string script;
  std::string last_error;
};

const char kErrorPrefix[] = "!error ";
const char kUnloadablePrefix[] = "!unloadable ";

// Why the last load failed.
std::string load_error;

uint64_t heap_bytes_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

}  // namespace

FAKE_EXPORT FakeParakeetRecord* fake_parakeet_record() { return &record; }

FAKE_EXPORT int32_t parakeet_capi_abi_version() { return FAKE_ABI_VERSION; }

FAKE_EXPORT void* parakeet_capi_load(const char* path) {
  load_error.clear();
  std::ifstream in(path, std::ios::binary);
  if (!in) return nullptr;
  std::string script(std::istreambuf_iterator<char>(in), {});
  if (script.rfind(kUnloadablePrefix, 0) == 0) {
    load_error = script.substr(sizeof kUnloadablePrefix - 1);
    return nullptr;
  }
  ++record.live_models;
  return new Model{std::move(script), {}};
}

FAKE_EXPORT int32_t parakeet_capi_free(void* model) {
  --record.live_models;
  delete static_cast<Model*>(model);
  return 0;
}

FAKE_EXPORT char* parakeet_capi_transcribe_pcm_batch_json_lang(void* handle, const float* samples,
                                                               const int32_t* counts, int32_t clips,
                                                               int32_t rate, int32_t flags,
                                                               const char* lang) {
  Model* model = static_cast<Model*>(handle);
  ++record.transcribe_calls;
  record.clip_count = clips;
  record.sample_count = counts[0];
  record.sample_rate = rate;
  record.flags = flags;
  record.language_given = lang != nullptr;
  record.first_sample = counts[0] > 0 ? samples[0] : 0;
  record.last_sample = counts[0] > 0 ? samples[counts[0] - 1] : 0;
  record.heap_bytes_in_use = heap_bytes_in_use();
  if (model->script == "!null") return nullptr;
  if (model->script.rfind(kErrorPrefix, 0) == 0) {
    model->last_error = model->script.substr(sizeof kErrorPrefix - 1);
    return nullptr;
  }
  ++record.live_strings;
  return strdup(model->script.c_str());
}

FAKE_EXPORT void parakeet_capi_free_string(char* text) {
  --record.live_strings;
  std::free(text);
}

FAKE_EXPORT const char* parakeet_capi_last_error(void* handle) {
  const std::string& error =
      handle != nullptr ? static_cast<const Model*>(handle)->last_error : load_error;
  return error.empty() ? nullptr : error.c_str();
}

// Never called by the pipeline; only their presence matters.
FAKE_EXPORT void* parakeet_capi_transcribe_pcm_lang() { return nullptr; }
FAKE_EXPORT void* parakeet_capi_transcribe_path_json() { return nullptr; }
FAKE_EXPORT void* parakeet_capi_stream_begin_lang() { return nullptr; }
FAKE_EXPORT int32_t parakeet_capi_stream_feed() { return -1; }
FAKE_EXPORT int32_t parakeet_capi_stream_finalize() { return -1; }
FAKE_EXPORT void* parakeet_capi_stream_drain_events() { return nullptr; }
FAKE_EXPORT int32_t parakeet_capi_free_events() { return -1; }
#ifndef FAKE_WITHOUT_STREAM_FREE
FAKE_EXPORT int32_t parakeet_capi_stream_free() { return -1; }
#endif
