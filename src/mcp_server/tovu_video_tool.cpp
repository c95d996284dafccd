#include "mcp_server/tovu_video_tool.h"

#include <fmt/format.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>

#include "mcp_server/media_checks.h"
#include "mcp_server/output_checks.h"
#include "mcp_server/output_names.h"
#include "mcp_server/progress_line.h"
#include "mcp_server/resource_lookup.h"
#include "mcp_server/result_text.h"
#include "mcp_server/tool_languages.h"
#include "pipeline/engine_set.h"
#include "pipeline/ffmpeg.h"
#include "pipeline/pipeline.h"
#include "pipeline/synth.h"
#include "platform/app_files.h"
#include "platform/folder_lock.h"
#include "platform/folders.h"
#include "platform/names.h"

namespace tovu::mcp_server {
namespace {

namespace fs = std::filesystem;

ToolResult failure(std::string text) { return {true, std::move(text)}; }

std::optional<std::string> string_argument(const JsonValue& arguments, std::string_view key) {
  const JsonValue* member = arguments.find(key);
  const std::string* text = member ? member->as_string() : nullptr;
  if (!text) return std::nullopt;
  return *text;
}

// A voice name comes from outside and becomes part of a file name: one that
// could name a file elsewhere is simply not an installed voice.
bool safe_voice_name(std::string_view voice) {
  return voice.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos &&
         voice.find("..") == std::string_view::npos;
}

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Only a regular file can be read to its end: a FIFO, a socket or a device
// would block or feed the run without end. A path holding a NUL names no file
// at all (the system would read it cut short at the NUL).
bool is_regular_file(const std::string& path) {
  std::error_code ec;
  return !has_nul(path) && fs::is_regular_file(path, ec);
}

// What the input holds, once everything that can be checked before any work
// is known to be right; else the plain reason why the call cannot succeed.
Result<pipeline::MediaReport, std::string> checked_before_work(const fs::path& input,
                                                               const OutputNames& names,
                                                               const fs::path& ffmpeg,
                                                               const fs::path& scratch_dir) {
  if (std::optional<std::string> problem = output_problem(input, names)) return *problem;
  auto media = pipeline::probe_media(ffmpeg, input);
  if (!media) return media.error().chain_text();
  if (std::optional<std::string> problem = input_media_problem(*media, input)) return *problem;
  if (pipeline::is_video_path(input)) {
    auto problem = video_output_problem(ffmpeg, input, names.output, scratch_dir, *media);
    if (!problem) return problem.error().chain_text();
    if (*problem) return **problem;
  }
  return std::move(*media);
}

// Copies both subtitle files beside the output; false when either copy failed.
bool copy_subtitles(const pipeline::PipelineResult& result, const OutputNames& names) {
  bool copied = true;
  for (const auto& [from, to] : {std::pair{result.srt_original, names.srt_original_copy},
                                 std::pair{result.srt_translated, names.srt_translated_copy}}) {
    std::error_code ec;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    copied = copied && !ec;
  }
  return copied;
}

}  // namespace

ToolResult handle_tovu_video(JsonValue arguments) {
  std::optional<std::string> path = string_argument(arguments, "path");
  if (!path) return failure("missing required argument: path");
  const fs::path input(*path);
  if (!is_regular_file(*path)) return failure("file not found: " + *path);
  std::optional<std::string> tag = string_argument(arguments, "to");
  if (!tag) return failure("missing required argument: to");
  const ToolLanguage* language = find_tool_language(*tag);
  if (!language) {
    return failure("unknown language tag: " + *tag + ". Use one of: " + tool_language_tags());
  }
  const std::string voice = string_argument(arguments, "voice").value_or("alba");

  auto resources = find_resources(lookup_places(), *tag);
  if (!resources) return failure(resources.error());
  pipeline::PipelineOptions options;
  options.target_lang = *tag;
  options.gpu =
      platform::path_exists(resources->llm_dir / platform::library_file_name("ggml-vulkan"));

  std::optional<std::string> folder = pipeline::tts_language_dir(*tag, resources->tts_root);
  if (!folder) return failure("language not installed");
  const fs::path voice_file = resources->tts_root / *folder / ("voice_" + voice + ".safetensors");
  if (!safe_voice_name(voice) || !platform::is_file(voice_file)) {
    return failure("voice '" + voice + "' is not installed for this language");
  }
  options.voice = {pipeline::VoiceSource::kVoiceState, voice_file};

  auto temp = platform::private_temp_dir();
  if (!temp) return failure(temp.error().chain_text());
  const std::optional<std::string> output_path = string_argument(arguments, "output_path");
  if (output_path && has_nul(*output_path)) {
    return failure("output_path cannot hold a NUL character: " + *output_path);
  }
  const OutputNames names = output_names(input, *tag, output_path, *temp, input_key(input));
  auto media = checked_before_work(input, names, resources->ffmpeg, *temp);
  if (!media) return failure(media.error());
  const size_t sound_tracks = media->of_kind("Audio").size();

  // Two calls in one work folder would take each other's files away.
  auto lock = platform::FolderLock::try_acquire(names.work_dir);
  if (!lock && lock.error() == EWOULDBLOCK) {
    return failure("another call is already dubbing " + *path + " into " +
                   std::string(language->name) + "; try again when it has finished");
  }
  if (!lock) return failure(wrap_io_error(lock.error()).chain_text());

  pipeline::EngineSet engines = pipeline::make_engines();
  auto run = pipeline::run_pipeline(input, names.output, names.work_dir, *resources, options,
                                    report_progress, engines.engines());
  if (!run) {
    // A failed run leaves its work folder when a retry can resume from it.
    if (!pipeline::holds_reusable_work(names.work_dir)) {
      std::error_code ec;
      fs::remove_all(names.work_dir, ec);
    }
    std::string text = run.error().chain_text();
    if (sound_tracks > 1 && text == pipeline::kNoSpeechFound) {
      text +=
          fmt::format(": only its {} of {} was searched", dubbed_track_name(*media), sound_tracks);
    }
    return failure(std::move(text));
  }

  DubSummary summary{run->utterances,
                     language->name,
                     run->out_path,
                     names.srt_translated_copy,
                     names.srt_original_copy,
                     run->kept_original.size(),
                     run->overflows.size(),
                     sound_tracks,
                     dubbed_track_name(*media),
                     std::nullopt};
  // The work folder holds the only copy of a subtitle file that could not be
  // copied, so it stays in that case and the answer says where.
  if (copy_subtitles(*run, names)) {
    std::error_code ec;
    fs::remove_all(names.work_dir, ec);
  } else {
    summary.kept_work_dir = names.work_dir;
  }
  return {false, result_text(summary)};
}

}  // namespace tovu::mcp_server
