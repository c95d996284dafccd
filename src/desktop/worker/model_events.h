/*
 * Names the model download events and declares how their payloads are built, with a helper that
 * serializes a progress record and sends it in one call.
 */
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json_value.h"
#include "desktop/worker/event_sink.h"

namespace tovu::desktop::worker {

inline constexpr std::string_view kModelProgressEvent = "model:progress";
inline constexpr std::string_view kModelDoneEvent = "model:done";
inline constexpr std::string_view kModelErrorEvent = "model:error";

// How far the download of one file has come.
struct ModelProgress {
  std::string file;
  uint64_t file_index = 0;
  uint64_t file_count = 0;
  // Both counts belong to the current file alone; file_index and file_count place that file within
  // the whole run.
  uint64_t received = 0;
  uint64_t total = 0;
};

JsonValue serialize_model_progress(const ModelProgress& progress);

// {"message": text}.
JsonValue serialize_model_error(std::string_view message);

Status<> emit_model_progress(EventSink& sink, const ModelProgress& progress);

}  // namespace tovu::desktop::worker
