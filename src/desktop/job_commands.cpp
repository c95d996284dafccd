/*
 * Checks a batch of media files and queues one job per file, then lets the caller cancel a job or
 * read the worker's state. A submission runs in two passes: the extensions and the model files for
 * the language are checked first, so a refused file ends the call before anything is queued. The
 * second pass probes, reports and submits the files one by one. The worker is started with the
 * status and cancel target held in AppState, which is how get_status and cancel_job reach it.
 */
#include "desktop/job_commands.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <filesystem>

#include "common/path_text.h"
#include "common/text.h"
#include "desktop/worker/job_worker.h"
#include "desktop/worker/resolve_resources.h"
#include "pipeline/ffmpeg.h"
#include "telemetry/message.h"

namespace tovu::desktop {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 15> kAcceptedMediaExtensions = {
    "ts",  "mp4", "mkv", "mov", "avi",  "m4v",  "mpg", "wmv",
    "wav", "mp3", "m4a", "ogg", "webm", "mpeg", "flac"};

constexpr std::string_view kDefaultVoice = "alba";

std::string lower_case(std::string_view text) {
  std::string out;
  // The root locale keeps the result independent of the system language; under Turkish rules "AVI"
  // would become "avı" and miss the accepted list.
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

}  // namespace

std::string media_extension(const fs::path& path) {
  const fs::path name = path.filename();
  if (name.empty() || name == "..") return {};
  const std::string text = utf8_lossy(name.native());
  const size_t dot = text.rfind('.');
  // A leading dot does not start an extension: ".mp4" gives nothing, while "a.b.MP4" gives "mp4".
  if (dot == std::string::npos || dot == 0) return {};
  return lower_case(std::string_view(text).substr(dot + 1));
}

JobChoices job_choices(const Settings& settings) {
  return {settings.voice.value_or(std::string(kDefaultVoice)), settings.gpu != "off"};
}

Result<JsonValue> tovu_files(const DesktopApp& app, AppState& state,
                             const std::vector<std::string>& paths, const std::string& to) {
  if (paths.empty()) return error_from_message("no files given");
  std::vector<fs::path> files;
  for (const std::string& text : paths) {
    const fs::path& file = files.emplace_back(path_from_text(text));
    const std::string ext = media_extension(file);
    // A name without an extension yields an empty text, which is not in the list, so it is refused
    // too.
    if (std::find(kAcceptedMediaExtensions.begin(), kAcceptedMediaExtensions.end(), ext) ==
        kAcceptedMediaExtensions.end()) {
      return error_from_format("unsupported file type: .{}", ext);
    }
  }
  TOVU_ASSIGN(worker::ResourceCheck check, worker::resolve_resources(app.handle.paths, to));
  // The loop below dereferences check.paths, so this test has to come first.
  if (!check.paths) return error_from_message("NO_MODEL");

  const JobChoices choices = job_choices(state.settings.get());
  auto spawn = [&app, &state](worker::JobReceiver receiver) {
    worker::spawn_job_worker({app.handle, app.engines, state.status, state.cancel_target},
                             std::move(receiver));
  };

  JsonValue::Array queued;
  for (size_t i = 0; i < files.size(); ++i) {
    // The duration only annotates the usage event; a file ffmpeg cannot read
    // is queued all the same and fails in the worker.
    auto seconds = pipeline::probe_duration(check.paths->ffmpeg, files[i]);
    if (seconds) {
      state.telemetry.sender.send(
          telemetry::telemetry_event(state.telemetry, "tovu_run", *seconds));
    } else {
      telemetry::telemetry_track(state.telemetry, "tovu_run");
    }
    // fetch_add returns the value before the increment, so concurrent submissions get distinct
    // ids.
    const uint64_t id = state.next_job_id.fetch_add(1);
    TOVU_TRY(state.worker.submit(
        worker::JobRequest{files[i].native(), to, choices.voice, id, choices.gpu}, spawn));
    queued.emplace_back(JsonValue::Object{{"id", id}, {"path", paths[i]}});
  }
  return queued;
}

void cancel_job(AppState& state, uint64_t id) { state.cancel_target->store(id); }

JsonValue get_status(const AppState& state) {
  return worker::serialize_engine_status(state.status->get());
}

}  // namespace tovu::desktop
