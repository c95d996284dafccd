#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json_value.h"
#include "desktop/app_state.h"
#include "desktop/desktop_app.h"
#include "desktop/settings.h"
#include "desktop/worker/app_paths.h"

namespace tovu::desktop {

// The target languages as [code, English name] pairs, in offer order.
JsonValue languages();

// The voice files of language `to`'s installed folder, sorted by their UTF-8
// bytes; the built-in voices when the language is not fully installed.
std::vector<std::string> voices(const worker::AppPaths& app, std::string_view to);

// Appends `msg` and a line feed to the debug log, only under the self-test;
// every failure is ignored.
void dbg_log(std::string_view msg);

// Copies `src` over `dest` (texts of path_to_text()); records "export_video"
// first when `video`.
Status<> export_file(AppState& state, const std::string& src, const std::string& dest, bool video);

// Hands an https address to the system's URL handler.
Status<> open_update_url(UrlOpener& urls, const std::string& url);

// Applies the telemetry switch, saves the settings and makes them the ones in
// force. A failed save keeps the old settings in force.
Status<> set_settings(AppState& state, Settings settings);

}  // namespace tovu::desktop
