/*
 * Builds the JSON payloads for download progress and errors; emit_model_progress serializes the
 * record and returns emit_event's status unchanged, so a failed send is left to the caller to
 * handle.
 */
#include "desktop/worker/model_events.h"

namespace tovu::desktop::worker {

JsonValue serialize_model_progress(const ModelProgress& p) {
  return JsonValue::Object{{"file", p.file},
                           {"fileIndex", p.file_index},
                           {"fileCount", p.file_count},
                           {"received", p.received},
                           {"total", p.total}};
}

JsonValue serialize_model_error(std::string_view message) {
  return JsonValue::Object{{"message", message}};
}

Status<> emit_model_progress(EventSink& sink, const ModelProgress& progress) {
  return emit_event(sink, kModelProgressEvent, serialize_model_progress(progress));
}

}  // namespace tovu::desktop::worker
