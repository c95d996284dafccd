#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json_value.h"

namespace tovu::desktop::worker {

inline constexpr std::string_view kJobStartEvent = "job:start";
inline constexpr std::string_view kJobResultEvent = "job:result";

// The file names of a job's results, from its input's name (its bytes as they
// are) and language.
struct JobFileNames {
  // "<stem>_dubbed_<to>.<ext>": the input's lower-cased video extension, else
  // "wav".
  std::string output;
  // "<stem>.original.srt" and "<stem>.<to>.srt".
  std::string srt_original;
  std::string srt_translated;
};
JobFileNames job_file_names(const std::filesystem::path& input, std::string_view to);

// What a finished job produced.
struct JobOutput {
  std::filesystem::path out_path;
  std::string suggested_name;
  std::filesystem::path srt_original;
  std::filesystem::path srt_translated;
  uint64_t utterances = 0;
  uint64_t words = 0;
  double video_seconds = 0.0;
  uint64_t out_bytes = 0;
  std::vector<uint64_t> kept_original;
  std::vector<uint64_t> overflows;
  uint64_t elapsed_ms = 0;
};

struct JobCancelled {};
struct JobFailed {
  std::string error;
};
using JobOutcome = std::variant<JobOutput, JobCancelled, JobFailed>;

JsonValue serialize_job_start(uint64_t id);
// Paths as path_to_text() writes them; names as text, any byte that is not
// UTF-8 replaced.
JsonValue serialize_job_output(const JobOutput& output);
// {"id","ok","cancelled","result","error"}.
JsonValue serialize_job_result(uint64_t id, const JobOutcome& outcome);

}  // namespace tovu::desktop::worker
