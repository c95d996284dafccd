// The exported entry points of libparakeet.so over the pocketsphinx recogniser.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "model_folder.h"
#include "parakeet_capi.h"
#include "platform/cpus.h"
#include "track_recogniser.h"
#include "words_json.h"

// The handle that callers hold. `last_error` keeps the newest failure's text until the next
// failure with this model replaces it; a successful call does not clear it.
struct parakeet_model {
  std::unique_ptr<parakeet::TrackRecogniser> recogniser;
  std::string last_error;
};

namespace {

// parakeet_test.cpp expects this same number, so the two change together.
constexpr int32_t kAbiVersion = 5;

// Each decoder holds its own copy of the model, about 95 MB; past this many
// the memory grows faster than the time falls.
constexpr unsigned kMostDecoders = 16;
// Opening a decoder takes about as long as decoding a few seconds.
constexpr double kSecondsPerDecoder = 8.0;

// Failures of calls that have no model to keep them.
thread_local std::string tls_last_error;

// Returning nullptr_t lets one `return fail(...)` serve functions that return any pointer type. A
// null model sends the reason to the calling thread's own string.
std::nullptr_t fail(parakeet_model* model, std::string reason) {
  (model != nullptr ? model->last_error : tls_last_error) = std::move(reason);
  return nullptr;
}

// The same for entry points that return int32_t, where null would not convert.
int32_t fail_code(parakeet_model* model, std::string reason) {
  fail(model, std::move(reason));
  return -1;
}

// Callers pass __func__, so the message carries the exported function's exact name, which the
// tests compare.
std::string unsupported(const char* entry_point) {
  return std::string(entry_point) + " is not supported by this engine";
}

// Allocates with malloc because parakeet_capi_free_string releases with free. The extra byte
// carries the terminating NUL. Returns null when memory runs out.
char* copy_text(const std::string& text) {
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out != nullptr) std::memcpy(out, text.c_str(), text.size() + 1);
  return out;
}

// Checks the arguments, then decodes the clips in order into one result list. The first clip that
// fails ends the call, and the words of earlier clips are dropped. `model` must not be null here.
char* transcribe_batch(parakeet_model* model, const float* samples, const int32_t* sample_counts,
                       int32_t clip_count, int32_t sample_rate, int32_t flags,
                       const char* language) {
  if (sample_counts == nullptr || clip_count < 1) return fail(model, "no clips given");
  if (flags != 0) return fail(model, "unsupported flags " + std::to_string(flags));
  if (language != nullptr && std::strcmp(language, "en") != 0)
    return fail(model, std::string("unsupported language \"") + language + "\" (English only)");
  if (sample_rate != parakeet::Recogniser::kSampleRate)
    return fail(model, "unsupported sample rate " + std::to_string(sample_rate) +
                           " Hz (16000 Hz mono only)");
  std::vector<std::vector<parakeet::RecognisedWord>> clips(clip_count);
  const float* clip = samples;
  for (int32_t i = 0; i < clip_count; ++i) {
    // Must come before the cast to size_t below, which would turn -1 into a huge length.
    if (sample_counts[i] < 0)
      return fail(model, "negative sample count for clip " + std::to_string(i));
    // An empty clip needs no samples: its pointer may well be null.
    if (sample_counts[i] > 0 && samples == nullptr) return fail(model, "no samples given");
    std::string reason;
    if (!model->recogniser->recognise(clip, static_cast<size_t>(sample_counts[i]), clips[i],
                                      reason))
      return fail(model, std::move(reason));
    // Clips lie back to back: counts {16000, 8000} put the second clip at sample 16000. A null
    // `samples` only ever advances by 0.
    clip += sample_counts[i];
  }
  char* out = copy_text(parakeet::words_json(clips));
  return out != nullptr ? out : fail(model, "out of memory");
}

}  // namespace

extern "C" {

int32_t parakeet_capi_abi_version(void) { return kAbiVersion; }

parakeet_model* parakeet_capi_load(const char* model_path) {
  if (model_path == nullptr) return fail(nullptr, "no model path given");
  // Exceptions must not cross the C interface, so they become a recorded reason and a null result.
  try {
    std::string folder, reason;
    if (!parakeet::resolve_model_folder(model_path, folder, reason))
      return fail(nullptr, std::move(reason));
    auto recogniser = parakeet::Recogniser::open(folder, reason);
    if (!recogniser) return fail(nullptr, std::move(reason));
    // Counted once per load: 4 CPUs give 4 decoders, 64 give 16. A later change of CPU affinity
    // does not alter the number handed over here.
    const unsigned decoders = std::min(tovu::platform::available_cpus(), kMostDecoders);
    return new parakeet_model{std::make_unique<parakeet::TrackRecogniser>(
                                  std::move(recogniser), decoders, kSecondsPerDecoder),
                              {}};
  } catch (const std::exception& e) {
    return fail(nullptr, e.what());
  }
}

// Also ends the life of any text parakeet_capi_last_error returned for this model. Null is
// accepted, since deleting it does nothing.
int32_t parakeet_capi_free(parakeet_model* model) {
  delete model;
  return 0;
}

char* parakeet_capi_transcribe_pcm_batch_json_lang(parakeet_model* model, const float* samples,
                                                   const int32_t* sample_counts, int32_t clip_count,
                                                   int32_t sample_rate, int32_t flags,
                                                   const char* language) {
  // Checked before transcribe_batch, which dereferences the model; the reason lands in the
  // thread's string.
  if (model == nullptr) return fail(nullptr, "no model given");
  try {
    return transcribe_batch(model, samples, sample_counts, clip_count, sample_rate, flags,
                            language);
  } catch (const std::exception& e) {
    return fail(model, e.what());
  }
}

void parakeet_capi_free_string(char* text) { std::free(text); }

// The pointer refers into the stored string itself, so the caller must copy the text to keep it
// past the next failure recorded there.
const char* parakeet_capi_last_error(const parakeet_model* model) {
  const std::string& e = model != nullptr ? model->last_error : tls_last_error;
  return e.empty() ? nullptr : e.c_str();
}

char* parakeet_capi_transcribe_pcm_lang(parakeet_model* model, const float*, int32_t, int32_t,
                                        const char*) {
  return fail(model, unsupported(__func__));
}

char* parakeet_capi_transcribe_path_json(parakeet_model* model, const char*) {
  return fail(model, unsupported(__func__));
}

parakeet_stream* parakeet_capi_stream_begin_lang(parakeet_model* model, int32_t, const char*) {
  return fail(model, unsupported(__func__));
}

// Streaming calls receive no model, so their reason is read back with
// parakeet_capi_last_error(nullptr) on the same thread.
int32_t parakeet_capi_stream_feed(parakeet_stream*, const float*, int32_t) {
  return fail_code(nullptr, unsupported(__func__));
}

int32_t parakeet_capi_stream_finalize(parakeet_stream*) {
  return fail_code(nullptr, unsupported(__func__));
}

parakeet_event* parakeet_capi_stream_drain_events(parakeet_stream*, int32_t* event_count) {
  // Zeroed before failing, so a caller that loops over the count visits no events.
  if (event_count != nullptr) *event_count = 0;
  return fail(nullptr, unsupported(__func__));
}

int32_t parakeet_capi_free_events(parakeet_event*, int32_t) {
  return fail_code(nullptr, unsupported(__func__));
}

// Fails even for a null stream, unlike parakeet_capi_free with a null model.
int32_t parakeet_capi_stream_free(parakeet_stream*) {
  return fail_code(nullptr, unsupported(__func__));
}

}  // extern "C"
