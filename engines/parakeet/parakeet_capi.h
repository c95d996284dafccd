#pragma once

// The C interface of libparakeet.so, the speech-recognition engine the
// pipeline loads at run time. All texts are NUL-terminated UTF-8. A failing
// call returns null (or -1) and leaves its reason for parakeet_capi_last_error.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PARAKEET_EXPORT __attribute__((visibility("default")))

typedef struct parakeet_model parakeet_model;
typedef struct parakeet_stream parakeet_stream;
typedef struct parakeet_event parakeet_event;

PARAKEET_EXPORT int32_t parakeet_capi_abi_version(void);

// `model_path` is the recogniser's model folder: the acoustic model in "en-us",
// the language model "en-us.lm.bin" and the dictionary "cmudict-en-us.dict".
PARAKEET_EXPORT parakeet_model* parakeet_capi_load(const char* model_path);
PARAKEET_EXPORT int32_t parakeet_capi_free(parakeet_model* model);

// Recognises `clip_count` clips stored one after another in `samples`
// (mono floats in [-1, 1]); `sample_counts` holds each clip's length. The
// result is a JSON array with one document per clip,
// [{"words": [{"w": text, "start": seconds, "end": seconds}, ...]}, ...],
// released with parakeet_capi_free_string. `flags` must be 0; `language`
// may be null or "en".
PARAKEET_EXPORT char* parakeet_capi_transcribe_pcm_batch_json_lang(
    parakeet_model* model, const float* samples, const int32_t* sample_counts, int32_t clip_count,
    int32_t sample_rate, int32_t flags, const char* language);
PARAKEET_EXPORT void parakeet_capi_free_string(char* text);

// The reason for the last failure with this model, or null when it has not
// failed. For a null model: the calling thread's last failure that had no
// model to keep it (a failed load, the streaming calls). Owned by the engine;
// valid until the next failure it describes.
PARAKEET_EXPORT const char* parakeet_capi_last_error(const parakeet_model* model);

// This engine offers no plain-text, file or streaming recognition: these
// always fail.
PARAKEET_EXPORT char* parakeet_capi_transcribe_pcm_lang(parakeet_model* model, const float* samples,
                                                        int32_t sample_count, int32_t sample_rate,
                                                        const char* language);
PARAKEET_EXPORT char* parakeet_capi_transcribe_path_json(parakeet_model* model, const char* path);
PARAKEET_EXPORT parakeet_stream* parakeet_capi_stream_begin_lang(parakeet_model* model,
                                                                 int32_t sample_rate,
                                                                 const char* language);
PARAKEET_EXPORT int32_t parakeet_capi_stream_feed(parakeet_stream* stream, const float* samples,
                                                  int32_t sample_count);
PARAKEET_EXPORT int32_t parakeet_capi_stream_finalize(parakeet_stream* stream);
PARAKEET_EXPORT parakeet_event* parakeet_capi_stream_drain_events(parakeet_stream* stream,
                                                                  int32_t* event_count);
PARAKEET_EXPORT int32_t parakeet_capi_free_events(parakeet_event* events, int32_t event_count);
PARAKEET_EXPORT int32_t parakeet_capi_stream_free(parakeet_stream* stream);

#ifdef __cplusplus
}
#endif
