#include "desktop/worker/job_progress.h"

#include <array>
#include <cmath>

#include "common/json_number_text.h"
#include "common/json_writer.h"

namespace tovu::desktop::worker {
namespace {

constexpr uint64_t kProgressIntervalMs = 100;

}  // namespace

std::string_view job_stage_name(pipeline::Stage stage) {
  static constexpr std::array<std::string_view, 7> kNames{
      "separate", "separate", "transcribe", "translate", "voice", "mix", "mix"};
  return kNames[static_cast<size_t>(stage)];
}

std::string job_progress_payload(uint64_t id, std::string_view stage, float frac) {
  // The fraction is a float; widening it to a double would print digits the
  // float never had, so the payload is written here rather than as a value.
  std::string out = "{\"id\":" + std::to_string(id) + ",\"stage\":";
  append_json_string(out, stage);
  out += ",\"frac\":";
  out += std::isfinite(frac) ? format_json_f32(frac) : "null";
  out += '}';
  return out;
}

JobProgressReporter::JobProgressReporter(EventSink& events,
                                         const std::atomic<uint64_t>& cancel_target, uint64_t id,
                                         ClockFn now)
    : events_(events),
      cancel_target_(cancel_target),
      id_(id),
      now_(std::move(now)),
      last_emit_(now_()) {}

bool JobProgressReporter::report(pipeline::Stage stage, float frac) {
  if (cancel_target_.load() == id_) return false;
  std::string_view name = job_stage_name(stage);
  // A NaN never equals the last fraction, so it always counts as new.
  bool changed = name != last_stage_ || !(frac == last_frac_);
  if (!changed) return true;
  auto now = now_();
  bool stage_end = frac >= 1.0f;
  if (!stage_end && elapsed_ms(last_emit_, now) < kProgressIntervalMs) return true;
  (void)emit_event_payload(events_, kJobProgressEvent, job_progress_payload(id_, name, frac));
  last_emit_ = now;
  last_stage_ = std::string(name);
  last_frac_ = frac;
  return true;
}

}  // namespace tovu::desktop::worker
