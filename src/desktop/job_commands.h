#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json_value.h"
#include "desktop/app_state.h"
#include "desktop/desktop_app.h"

namespace tovu::desktop {

// The lower-cased extension of the path's file name; empty when it has none.
std::string media_extension(const std::filesystem::path& path);

// What every job of one submission takes from the settings in force.
struct JobChoices {
  // The setting's voice, even an empty one; "alba" when unset.
  std::string voice;
  // False only for the exact setting "off".
  bool gpu = true;
};
JobChoices job_choices(const Settings& settings);

// Checks the files' types and the language's model files, then hands one job
// per path to the job worker, starting one when none runs. `paths` are texts
// of path_to_text(). Replies [{"id", "path"}, ...] in the order of `paths`,
// each path the text given.
Result<JsonValue> tovu_files(const DesktopApp& app, AppState& state,
                             const std::vector<std::string>& paths, const std::string& to);

// Marks job `id` to stop at its next progress report; 0 clears the mark.
void cancel_job(AppState& state, uint64_t id);

// {"state", "message"} of the job worker.
JsonValue get_status(const AppState& state);

}  // namespace tovu::desktop
