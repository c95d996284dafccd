/*
 * Names a job's result files after its input and turns the job's start and outcome into JSON for
 * the page. The names keep the input's raw bytes and become valid text only on their way into
 * JSON. serialize_job_result() wraps serialize_job_output() and derives its flags, result and
 * error from the one variant, so they cannot contradict each other.
 */
#include "desktop/worker/job_output.h"

#include "common/path_text.h"
#include "common/text.h"
#include "pipeline/ffmpeg.h"

namespace tovu::desktop::worker {

namespace fs = std::filesystem;

namespace {

// The page hands a path back to open or copy the file: it gets one that keeps
// the file's bytes. A name is only shown or proposed for saving, as text.
JsonValue path_and_name(const fs::path& path) {
  return JsonValue::Array{path_to_text(path), utf8_lossy(path.filename().native())};
}

// An empty list becomes an empty array, not null.
JsonValue index_list(const std::vector<uint64_t>& indices) {
  JsonValue::Array out;
  for (uint64_t i : indices) out.emplace_back(i);
  return out;
}

}  // namespace

JobFileNames job_file_names(const fs::path& input, std::string_view to) {
  const std::string name = input.filename().string();
  const size_t dot = name.rfind('.');
  // A dot at position 0 does not start an extension: ".mp4" is all stem, while "Clip.Final.MKV"
  // splits at its last dot into "Clip.Final" and "MKV".
  const bool has_ext = dot != std::string::npos && dot != 0;
  // The input's own bytes, so the results are named like the file on disk.
  const std::string stem = has_ext ? name.substr(0, dot) : name;
  std::string ext = "wav";
  if (pipeline::is_video_path(input)) {
    ext = name.substr(dot + 1);
    // Changes A to Z alone, whatever the locale; "MKV" becomes "mkv" and other bytes stay as they
    // are.
    for (char& c : ext) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
  }
  const std::string lang(to);
  return {stem + "_dubbed_" + lang + "." + ext, stem + ".original.srt", stem + "." + lang + ".srt"};
}

JsonValue serialize_job_start(uint64_t id) { return JsonValue::Object{{"id", id}}; }

JsonValue serialize_job_output(const JobOutput& o) {
  return JsonValue::Object{{"outPath", path_to_text(o.out_path)},
                           {"suggestedName", utf8_lossy(o.suggested_name)},
                           {"srtOriginal", path_and_name(o.srt_original)},
                           {"srtTranslated", path_and_name(o.srt_translated)},
                           {"utterances", o.utterances},
                           {"words", o.words},
                           {"videoSeconds", o.video_seconds},
                           {"outBytes", o.out_bytes},
                           {"keptOriginal", index_list(o.kept_original)},
                           {"overflows", index_list(o.overflows)},
                           {"elapsedMs", o.elapsed_ms}};
}

JsonValue serialize_job_result(uint64_t id, const JobOutcome& outcome) {
  // At most one of these pointers is set. Both are null for a cancelled job, which therefore
  // carries neither a result nor an error.
  const auto* output = std::get_if<JobOutput>(&outcome);
  const auto* failed = std::get_if<JobFailed>(&outcome);
  return JsonValue::Object{{"id", id},
                           {"ok", output != nullptr},
                           {"cancelled", std::holds_alternative<JobCancelled>(outcome)},
                           {"result", output ? serialize_job_output(*output) : JsonValue(nullptr)},
                           {"error", failed ? JsonValue(failed->error) : JsonValue(nullptr)}};
}

}  // namespace tovu::desktop::worker
