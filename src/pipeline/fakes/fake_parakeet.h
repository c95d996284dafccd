#pragma once

// What the fake speech engine saw, read by the tests through
// fake_parakeet_record() of the loaded fake library.

#include <stdint.h>

struct FakeParakeetRecord {
  int32_t live_models;   // loaded and not yet freed
  int32_t live_strings;  // returned and not yet freed
  int32_t transcribe_calls;
  int32_t clip_count;
  int32_t sample_count;
  int32_t sample_rate;
  int32_t flags;
  int32_t language_given;  // 1 when the language text was not null
  float first_sample;
  float last_sample;
  // The process's heap in use (malloc'd and mapped bytes) during the call.
  uint64_t heap_bytes_in_use;
};

typedef FakeParakeetRecord* (*FakeParakeetRecordFn)(void);
