/*
 * Maps command names from the front-end to the functions that carry them out. dispatch_command
 * looks the name up in a constant table, wraps application, name and arguments in a Call, and
 * passes the outcome through reply_of to the responder. The run_ functions unpack what they need
 * and stop at the first failure, before doing any work. check_updates goes another way: it is
 * handed to the task runtime and answers from there.
 */
#include "desktop/dispatch.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "desktop/assistant_config.h"
#include "desktop/job_commands.h"
#include "desktop/onboarding.h"
#include "desktop/small_commands.h"
#include "desktop/update_check.h"
#include "desktop/worker/model_commands.h"

namespace tovu::desktop {
namespace {

// The arguments and context one command is run with.
struct Call {
  // A reference and views of the caller's data, so a Call is valid only while its command runs and
  // must not be kept for later.
  const DesktopApp& app;
  std::string_view name;
  CommandArgs args;

  // The shared state; a failure before setup has registered it.
  Result<AppState*> state() const {
    if (AppState* s = app.state()) return s;
    return error_from_format("state not managed for field `state` on command `{}`", name);
  }
};

using CommandBody = Result<JsonValue> (*)(const Call& call);

// Adapts commands that have no result: success becomes JSON null, and a failure passes through
// unchanged.
Result<JsonValue> done(Status<> status) {
  if (!status) return std::move(status).error();
  return JsonValue(nullptr);
}

Result<JsonValue> run_voices(const Call& c) {
  TOVU_ASSIGN(std::string to, c.args.text("to"));
  JsonValue::Array names;
  for (std::string& name : voices(c.app.handle.paths, to)) names.emplace_back(std::move(name));
  return JsonValue(std::move(names));
}

Result<JsonValue> run_dbg_log(const Call& c) {
  TOVU_ASSIGN(std::string msg, c.args.text("msg"));
  dbg_log(msg);
  return JsonValue(nullptr);
}

Result<JsonValue> run_export_file(const Call& c) {
  // The state comes before the arguments, so without it the caller hears of that first, even if
  // the arguments are wrong too. The arguments are then taken in order, and an empty object is
  // reported as missing src.
  TOVU_ASSIGN(AppState * state, c.state());
  TOVU_ASSIGN(std::string src, c.args.text("src"));
  TOVU_ASSIGN(std::string dest, c.args.text("dest"));
  TOVU_ASSIGN(bool video, c.args.flag("video"));
  return done(export_file(*state, src, dest, video));
}

Result<JsonValue> run_open_update_url(const Call& c) {
  TOVU_ASSIGN(std::string url, c.args.text("url"));
  return done(open_update_url(c.app.urls, url));
}

// Shared by the commands that do nothing but record one usage event; their arguments are not
// looked at.
Result<JsonValue> track(const Call& c, std::string event) {
  TOVU_ASSIGN(AppState * state, c.state());
  telemetry::telemetry_track(state->telemetry, std::move(event));
  return JsonValue(nullptr);
}

Result<JsonValue> run_tovu_files(const Call& c) {
  TOVU_ASSIGN(AppState * state, c.state());
  TOVU_ASSIGN(std::vector<std::string> paths, c.args.texts("paths"));
  TOVU_ASSIGN(std::string to, c.args.text("to"));
  return tovu_files(c.app, *state, paths, to);
}

Result<JsonValue> run_cancel_job(const Call& c) {
  TOVU_ASSIGN(AppState * state, c.state());
  TOVU_ASSIGN(uint64_t id, c.args.unsigned_integer("id"));
  cancel_job(*state, id);
  return JsonValue(nullptr);
}

Result<JsonValue> run_get_status(const Call& c) {
  TOVU_ASSIGN(AppState * state, c.state());
  return get_status(*state);
}

Result<JsonValue> run_missing_models(const Call& c) {
  TOVU_ASSIGN(std::string to, c.args.text("to"));
  return worker::missing_models(c.app.handle.paths, to);
}

Result<JsonValue> run_download_models(const Call& c) {
  TOVU_ASSIGN(AppState * state, c.state());
  TOVU_ASSIGN(std::string to, c.args.text("to"));
  // The callback captures the state pointer and nothing of the Call, which ends with the command.
  worker::DownloadServices services{
      state->download, c.app.runtime, c.app.download,
      [state] { telemetry::telemetry_track(state->telemetry, "model_download"); }};
  return done(worker::download_models(c.app.handle, services, to));
}

Result<JsonValue> run_cancel_download(const Call& c) {
  TOVU_ASSIGN(AppState * state, c.state());
  worker::cancel_download(state->download);
  return JsonValue(nullptr);
}

Result<JsonValue> run_set_settings(const Call& c) {
  TOVU_ASSIGN(AppState * state, c.state());
  // The whole object is checked before anything is applied, so one wrong member leaves settings
  // and telemetry as they were.
  TOVU_ASSIGN(Settings settings, c.args.settings("settings"));
  return done(set_settings(*state, std::move(settings)));
}

Result<JsonValue> run_set_onboarded(const Call& c) {
  TOVU_ASSIGN(bool on, c.args.flag("on"));
  return done(set_onboarded(on));
}

// The body is a plain function pointer. Lambdas without captures convert to it, which lets the
// table be a compile-time constant; one that captured something would not compile here.
struct Command {
  std::string_view name;
  CommandBody body;
};

// check_updates is not here: it answers from the task runtime.
constexpr std::array<Command, 20> kCommands = {{
    {"languages", [](const Call&) -> Result<JsonValue> { return languages(); }},
    {"voices", run_voices},
    {"dbg_log", run_dbg_log},
    {"export_file", run_export_file},
    {"open_update_url", run_open_update_url},
    {"preview_played", [](const Call& c) { return track(c, "preview_voice"); }},
    {"settings_opened", [](const Call& c) { return track(c, "settings_open"); }},
    {"tovu_files", run_tovu_files},
    {"cancel_job", run_cancel_job},
    {"get_status", run_get_status},
    {"missing_models", run_missing_models},
    {"download_models", run_download_models},
    {"cancel_download", run_cancel_download},
    {"get_settings",
     [](const Call&) -> Result<JsonValue> { return settings_json(load_settings()); }},
    {"set_settings", run_set_settings},
    {"onboarded", [](const Call&) -> Result<JsonValue> { return JsonValue(onboarded()); }},
    {"set_onboarded", run_set_onboarded},
    {"mcp_info", [](const Call& c) -> Result<JsonValue> { return mcp_info(c.app.program_dir); }},
    {"mcp_add_claude", [](const Call& c) { return done(mcp_add_claude(c.app.program_dir)); }},
    {"mcp_remove_claude", [](const Call&) { return done(mcp_remove_claude()); }},
}};

// A failure is flattened into one string with its causes, the form in which the front-end receives
// a rejection.
CommandReply reply_of(Result<JsonValue> result) {
  if (!result) return {false, JsonValue(result.error().chain_text())};
  return {true, std::move(*result)};
}

}  // namespace

bool dispatch_command(const DesktopApp& app, std::string_view name, const InvokeBody& body,
                      Responder respond) {
  if (name == "check_updates") {
    // The task may run after this function has returned, so it takes the timeout by copy and the
    // responder by move, and refers to neither the application, the name nor the body. The body is
    // ignored, as the check has no arguments.
    app.runtime.spawn([timeout = app.update_timeout, respond = std::move(respond)] {
      auto check = check_updates_body(timeout);
      respond(reply_of(check ? Result<JsonValue>(update_check_json(*check))
                             : Result<JsonValue>(std::move(check).error())));
    });
    return true;
  }
  auto command = std::find_if(kCommands.begin(), kCommands.end(),
                              [name](const Command& c) { return c.name == name; });
  // The responder has not been called here, which leaves the caller free to answer an unknown name
  // itself.
  if (command == kCommands.end()) return false;
  respond(reply_of(command->body(Call{app, name, CommandArgs(name, body)})));
  return true;
}

void handle_invoke(const DesktopApp& app, std::string_view name, const InvokeBody& body,
                   Responder respond) {
  // The responder is passed as a copy because it is needed again below; moving it would leave
  // nothing to send the rejection with.
  if (!dispatch_command(app, name, body, respond)) {
    respond({false, JsonValue(fmt::format("Command {} not found", name))});
  }
}

}  // namespace tovu::desktop
