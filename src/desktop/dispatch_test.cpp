/*
 * Runs commands by name through the dispatcher, as the front-end would, and checks the reply text
 * together with its side effects. The fixture builds a whole DesktopApp over test folders, with
 * recorders for opened addresses, window events and usage events, and engines that refuse to work.
 * Tests start with nothing installed and add empty engine and model files where a command must get
 * past those checks. The later tests queue jobs on a real worker thread, so they wait for recorded
 * events before comparing.
 */
#include "desktop/dispatch.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <future>

#include "common/json_writer.h"
#include "common/path_text.h"
#include "desktop/test_support.h"
#include "desktop/worker/event_recorder.h"
#include "desktop/worker/fixed_app_paths.h"
#include "pipeline/wav_writer.h"
#include "telemetry/process_flags.h"
#include "testing/permissions_hold.h"
#include "testing/read_file.h"
#include "testing/write_file.h"

namespace tovu::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::write_file;

// Engines for jobs that never get as far as needing one.
class NoEngines final : public pipeline::StemSeparation,
                        public pipeline::TranslationEngine,
                        public pipeline::TtsEngine {
 public:
  // Failing here ends a job with an error, so tests can follow a job's events without real models.
  Result<bool> separate(const fs::path&, const fs::path&, pipeline::ProgressFn&,
                        pipeline::StemSink&) override {
    return error_from_message("no separation here");
  }
  Result<std::unique_ptr<pipeline::TranslationSession>> open(const fs::path&, const fs::path&,
                                                             int32_t) override {
    return error_from_message("no translation here");
  }
  Result<std::unique_ptr<pipeline::TtsModel>> load_tts_model(const fs::path&) override {
    return error_from_message("no speech here");
  }
  // Bundles this one object in all three roles. A copied NoEngines would still hand out the
  // original, so it is used in place.
  pipeline::Engines engines{*this, *this, *this};
};

class RecordingOpener final : public UrlOpener {
 public:
  Status<> open_url(const std::string& url) override {
    // A refusal is returned before recording, so `opened` lists just the addresses that were
    // accepted.
    if (failure) return error_from_message(*failure);
    opened.push_back(url);
    return {};
  }
  std::vector<std::string> opened;
  std::optional<std::string> failure;
};

// A running application over folders of the test, with nothing installed,
// its events and usage events recorded.
class DispatchTest : public ::testing::Test {
 protected:
  DispatchTest() {
    // Usage events go into the fixture's own channel, where usage_events reads them back.
    state.telemetry.sender = channel.first;
    state.telemetry.session_id = std::make_shared<const std::string>("session");
  }

  // The reply, compact, or "error: " and the rejection's text.
  std::string call(std::string_view name, std::string_view args) {
    auto parsed = parse_json(args);
    EXPECT_TRUE(parsed) << args;
    return call_body(name, std::move(*parsed));
  }
  std::string call_body(std::string_view name, const InvokeBody& body) {
    std::vector<CommandReply> replies;
    // The responder fills a local vector, so this suits commands that answer before handle_invoke
    // returns. check_updates answers later and has its own test below.
    handle_invoke(app, name, body, [&replies](CommandReply r) { replies.push_back(std::move(r)); });
    // Covers both a command that forgets to answer and one that answers twice.
    EXPECT_EQ(replies.size(), 1u) << name;
    if (replies.empty()) return "";
    const CommandReply& r = replies.front();
    if (r.ok) return json_compact(r.value);
    const std::string* text = r.value.as_string();
    // A rejection must carry a JSON string; another kind of value gets a text that no test
    // expects.
    return text ? "error: " + *text : "error of another kind";
  }

  // The usage events sent so far, with their number when they have one.
  std::vector<std::string> usage_events() {
    std::vector<std::string> names;
    std::optional<telemetry::TelemetryMessage> message;
    // Waiting 0 ms takes what is already there and then stops. Reading empties the channel, so a
    // second call reports only what was sent in between.
    while (channel.second.receive_for(0ms, message) ==
           telemetry::TelemetryChannel::Received::kMessage) {
      if (auto* e = std::get_if<telemetry::Event>(&*message)) {
        // The number is cut to whole units: a tovu_run event carrying 2.0 becomes "tovu_run=2",
        // and one without a number stays "tovu_run".
        names.push_back(e->d ? e->e + "=" + std::to_string(static_cast<int>(*e->d)) : e->e);
      } else if (auto* s = std::get_if<telemetry::SetEnabled>(&*message)) {
        names.push_back(s->enabled ? "enabled" : "disabled");
      }
    }
    return names;
  }

  // The two engines only an installation provides.
  void install_engines() {
    // Empty files are enough, because the tests go no further than finding them.
    write_file(folders.root() / "engines" / "libparakeet.so", "");
    fs::create_directories(folders.root() / "engines" / "llm");
    // Kept in the fixture and not in a local, so the variables stay set until the test ends.
    env.emplace_back(std::make_unique<ScopedEnv>(
        "TOVU_PARAKEET_DLL", (folders.root() / "engines" / "libparakeet.so").c_str()));
    env.emplace_back(
        std::make_unique<ScopedEnv>("TOVU_LLM_DIR", (folders.root() / "engines" / "llm").c_str()));
  }

  // Every model file for Spanish in the models folder, and ffmpeg.
  void install_spanish() {
    // With this done missing_models has nothing to report, and tovu_files gets as far as queueing.
    install_engines();
    const fs::path models = local_data / "models";
    for (const char* f : {"htdemucs_fp16weights.onnx", "nemotron-3.5-asr-streaming-0.6b-q8_0.gguf",
                          "gemma-4-E2B-it-Q4_K_M.gguf"}) {
      write_file(models / f, "");
    }
    for (const char* f : {"config.yaml", "tokenizer.model", "model.safetensors",
                          "voice_alba.safetensors", "voice_lola.safetensors"}) {
      write_file(models / "tts" / "spanish_24l" / f, "");
    }
    env.emplace_back(std::make_unique<ScopedEnv>("TOVU_FFMPEG", "/usr/bin/ffmpeg"));
  }

  // Comes first because the members below derive their paths from it, and members are initialised
  // in the order they are declared.
  TestUserFolders folders;
  ScopedEnv no_dev{"TOVU_NO_DEV", ""};
  // Overrides set on the machine running the tests would otherwise point the lookups away from the
  // test folders.
  ScopedEnv no_overrides[7] = {{"TOVU_FFMPEG", nullptr},         {"TOVU_PARAKEET_DLL", nullptr},
                               {"TOVU_PARAKEET_MODEL", nullptr}, {"TOVU_LLM_DIR", nullptr},
                               {"TOVU_LLM_MODEL", nullptr},      {"TOVU_STEMS_MODEL", nullptr},
                               {"TOVU_TTS_ROOT", nullptr}};
  std::vector<std::unique_ptr<ScopedEnv>> env;
  fs::path local_data = folders.local() / "com.quillmere.tovu";
  worker::FixedAppPaths paths{local_data};
  worker::EventRecorder events;
  NoEngines engines;
  worker::TaskRuntime runtime{1};
  RecordingOpener urls;
  std::pair<telemetry::TelemetryChannel::Sender, telemetry::TelemetryChannel::Receiver> channel =
      telemetry::TelemetryChannel::make();
  // Declared after the paths, events and engines, so it is destroyed while they still exist.
  AppState state;
  // What the application's state function returns. A test sets it to null to act as if setup had
  // not registered the state yet.
  AppState* registered = &state;
  // The empty program folder is why mcp_info reports no exe here, and the 1s is the update check's
  // timeout.
  DesktopApp app{{paths, events}, engines.engines, runtime, urls, std::nullopt, {}, 1s, [this] {
                   return registered;
                 }};
};

TEST_F(DispatchTest, EveryCommandTakesItsArgumentsByTheRules) {
  // The cases share one fixture and run in order, so the checks after the loop see their combined
  // effect. A leading dot does not begin an extension, which is why /v/.mp4 is refused as ".";
  // extensions are compared in lower case, so Movie.MKV passes that check and fails on the missing
  // engine instead. One bad path among several refuses the whole list.
  const struct {
    const char* name;
    const char* args;
    const char* reply;
  } cases[] = {
      {"Voices", "{}", "error: Command Voices not found"},
      {"voices", "{}",
       "error: invalid args `to` for command `voices`: command voices missing required key to"},
      {"voices", "[]",
       "error: invalid args `to` for command `voices`: command voices missing required key to"},
      {"voices", R"({"to": 5})",
       "error: invalid args `to` for command `voices`: invalid type: integer `5`, expected a "
       "string"},
      {"voices", R"({"to": null})",
       "error: invalid args `to` for command `voices`: invalid type: null, expected a string"},
      {"voices", R"({"to": "es", "extra": 1})", R"(["alba","lola"])"},
      {"voices", R"({"to": "xx"})", R"(["alba"])"},
      {"languages", "{}",
       R"([["es","Spanish"],["fr","French"],["de","German"],["it","Italian"],["pt","Portuguese"]])"},
      {"dbg_log", R"({"msg": ["x"]})",
       "error: invalid args `msg` for command `dbg_log`: invalid type: sequence, expected a "
       "string"},
      {"export_file", "{}",
       "error: invalid args `src` for command `export_file`: command export_file missing required "
       "key src"},
      {"export_file", R"({"src": "a", "dest": "b", "video": "yes"})",
       "error: invalid args `video` for command `export_file`: invalid type: string \"yes\", "
       "expected a boolean"},
      {"cancel_job", R"({"id": -1})",
       "error: invalid args `id` for command `cancel_job`: invalid value: integer `-1`, expected "
       "u64"},
      {"cancel_job", R"({"id": 1.5})",
       "error: invalid args `id` for command `cancel_job`: invalid type: floating point `1.5`, "
       "expected u64"},
      {"cancel_job", R"({"id": 1e3})",
       "error: invalid args `id` for command `cancel_job`: invalid type: floating point `1000.0`, "
       "expected u64"},
      {"cancel_job", R"({"id": "7"})",
       "error: invalid args `id` for command `cancel_job`: invalid type: string \"7\", expected "
       "u64"},
      {"cancel_job", R"({"id": 18446744073709551615})", "null"},
      {"get_status", "{}", R"({"state":"idle","message":null})"},
      {"tovu_files", R"({"paths": [], "to": "xx"})", "error: no files given"},
      {"tovu_files", R"({"paths": ["a.mp4"]})",
       "error: invalid args `to` for command `tovu_files`: command tovu_files missing required key "
       "to"},
      {"tovu_files", R"({"paths": "a.mp4", "to": "es"})",
       "error: invalid args `paths` for command `tovu_files`: invalid type: string \"a.mp4\", "
       "expected a sequence"},
      {"tovu_files", R"({"paths": ["a.mp4", 1], "to": "es"})",
       "error: invalid args `paths` for command `tovu_files`: invalid type: integer `1`, expected "
       "a string"},
      {"tovu_files", R"({"paths": ["a.mp4", "b.txt"], "to": "es"})",
       "error: unsupported file type: .txt"},
      {"tovu_files", R"({"paths": ["/v/.mp4"], "to": "es"})", "error: unsupported file type: ."},
      {"tovu_files", R"({"paths": ["/v/noext"], "to": "es"})", "error: unsupported file type: ."},
      {"tovu_files", R"({"paths": ["/v/.."], "to": "es"})", "error: unsupported file type: ."},
      {"tovu_files", R"({"paths": ["/v/a.MÖV"], "to": "es"})",
       "error: unsupported file type: .möv"},
      {"tovu_files", R"({"paths": ["/v/Movie.MKV"], "to": "es"})",
       "error: speech engine files are missing - reinstall the app"},
      {"missing_models", R"({"to": "es"})",
       "error: speech engine files are missing - reinstall the app"},
      {"download_models", "{}",
       "error: invalid args `to` for command `download_models`: command download_models missing "
       "required key to"},
      {"cancel_download", "{}", "null"},
      {"get_settings", "{}",
       R"({"gpu":null,"targetLang":null,"voice":null,"analytics":null,"checkUpdates":null})"},
      {"set_settings", "{}",
       "error: invalid args `settings` for command `set_settings`: command set_settings missing "
       "required key settings"},
      {"set_settings", R"({"settings": 5})",
       "error: invalid args `settings` for command `set_settings`: invalid type: integer `5`, "
       "expected struct Settings"},
      {"set_settings", R"({"settings": {"gpu": "auto", "analytics": "no"}})",
       "error: invalid args `settings` for command `set_settings`: invalid type: string \"no\", "
       "expected a boolean"},
      {"onboarded", "{}", "false"},
      {"set_onboarded", R"({"on": 1})",
       "error: invalid args `on` for command `set_onboarded`: invalid type: integer `1`, expected "
       "a boolean"},
      {"open_update_url", R"({"url": "HTTPS://quillmere.example"})",
       "error: refusing to open a non-https url"},
      {"open_update_url", R"({"url": "http://quillmere.example"})",
       "error: refusing to open a non-https url"},
      {"open_update_url", R"({"url": "https://"})", "null"},
      {"preview_played", "{}", "null"},
      {"settings_opened", "{}", "null"},
      {"mcp_info", "{}",
       R"({"exe":null,"claudeInstalled":false,"claudeConfigured":false,"snippet":null})"},
      {"mcp_add_claude", "{}",
       "error: tovu-mcp was not found next to the app. Reinstalling fixes this."},
      {"mcp_remove_claude", "{}", "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.name, c.args), c.reply) << c.name << " " << c.args;
  }
  EXPECT_EQ(urls.opened, std::vector<std::string>{"https://"});
  // The largest id, 18446744073709551615, came through whole, and the refused ids left the target
  // alone.
  EXPECT_EQ(state.cancel_target->load(), UINT64_MAX);
  // Nothing was refused after its usage event, and nothing was queued.
  EXPECT_EQ(usage_events(), (std::vector<std::string>{"preview_voice", "settings_open"}));
  // Refused calls used up no job number; the first real job will still be 1.
  EXPECT_EQ(state.next_job_id.load(), 1u);
  EXPECT_TRUE(events.events().empty());
}

// The opener's own words follow the command's, so the user sees both what failed and why.
TEST_F(DispatchTest, AnOpenerThatFailsIsNamed) {
  urls.failure = "no handler for https";
  EXPECT_EQ(call("open_update_url", R"({"url": "https://quillmere.example/tovu"})"),
            "error: could not open the browser: no handler for https");
}

TEST_F(DispatchTest, BytesBodiesAndAMissingStateAreRefused) {
  EXPECT_EQ(call_body("voices", RawBytes{"es"}),
            "error: invalid args `to` for command `voices`: command voices expected a value for "
            "key to but the IPC call used a bytes payload");
  // A command without arguments does not look at the body, so the bytes do no harm.
  EXPECT_EQ(call_body("get_settings", RawBytes{}).substr(0, 7), "{\"gpu\":");
  registered = nullptr;
  EXPECT_EQ(call("get_status", "{}"),
            "error: state not managed for field `state` on command `get_status`");
  // The id is wrong as well, but the missing state is reported because it is asked for first.
  EXPECT_EQ(call("cancel_job", R"({"id": "x"})"),
            "error: state not managed for field `state` on command `cancel_job`");
  // Commands that do not use the shared state still work without it.
  EXPECT_EQ(call("languages", "{}").substr(0, 8), "[[\"es\",\"");
}

TEST_F(DispatchTest, ExportCopiesAndRecordsVideoExportsWhateverHappens) {
  write_file(folders.root() / "dubbed.mp4", "video");
  write_file(folders.root() / "saved.mp4", "older");
  const std::string dest = (folders.root() / "saved.mp4").string();
  // The destination exists already and is overwritten. With video false no usage event is sent.
  EXPECT_EQ(call("export_file", R"({"src": ")" + (folders.root() / "dubbed.mp4").string() +
                                    R"(", "dest": ")" + dest + R"(", "video": false})"),
            "null");
  EXPECT_EQ(testing::read_file(dest), "video");
  EXPECT_EQ(call("export_file",
                 R"({"src": "/nonexistent/x.mp4", "dest": ")" + dest + R"(", "video": true})"),
            "error: could not write " + dest + ": No such file or directory (os error 2)");
  // The single event comes from the second export, although its copy failed.
  EXPECT_EQ(usage_events(), std::vector<std::string>{"export_video"});

  // Names that are not UTF-8 come as file URIs; the copy is of those very
  // files, and a failure shows the destination readably.
  const fs::path latin1 = folders.root() / "caf\xe9.mp4";
  // The byte ff cannot occur in UTF-8, so this name survives only if it travels as a URI and is
  // decoded back to the same bytes.
  fs::create_directories(folders.root() / "d\xff");
  write_file(latin1, "caf\xe9");
  const fs::path copy = folders.root() / "d\xff" / "caf\xe9 copy.mp4";
  EXPECT_EQ(call("export_file", R"({"src": ")" + path_to_text(latin1) + R"(", "dest": ")" +
                                    path_to_text(copy) + R"(", "video": false})"),
            "null");
  EXPECT_EQ(testing::read_file(copy), "caf\xe9");
  // The destination folder does not exist, so the copy fails. In the message the undecodable byte
  // appears as U+FFFD, because a reply has to be valid text.
  EXPECT_EQ(call("export_file", R"({"src": ")" + path_to_text(latin1) + R"(", "dest": ")" +
                                    path_to_text(folders.root() / "no\xff" / "x.mp4") +
                                    R"(", "video": false})"),
            "error: could not write " + (folders.root() / "no\uFFFD" / "x.mp4").string() +
                ": No such file or directory (os error 2)");
}

TEST_F(DispatchTest, SetSettingsSwitchesTelemetryThenSavesAndTakesEffect) {
  EXPECT_EQ(call("set_settings", R"({"settings": {"voice": "lola", "analytics": false}})"), "null");
  EXPECT_FALSE(telemetry::crash_reports_enabled());
  Settings saved;
  saved.voice = "lola";
  saved.analytics = false;
  // The settings in force and those on disk are checked separately, since they can drift apart as
  // shown below.
  EXPECT_EQ(state.settings.get(), saved);
  EXPECT_EQ(load_settings(), saved);

  // The new object replaces the old one whole: the voice set above is gone, and with analytics
  // unset telemetry counts as switched on. The unknown member is ignored.
  EXPECT_EQ(call("set_settings", R"({"settings": {"gpu": "off", "extra": [1]}})"), "null");
  EXPECT_TRUE(telemetry::crash_reports_enabled());
  EXPECT_EQ(call("get_settings", "{}"),
            R"({"gpu":"off","targetLang":null,"voice":null,"analytics":null,"checkUpdates":null})");

  // get_settings answers from the file: a change by hand shows at once, while
  // the settings in force stay as they were set.
  write_file(folders.config() / "settings.json", R"({"voice": "by hand"})");
  EXPECT_EQ(
      call("get_settings", "{}"),
      R"({"gpu":null,"targetLang":null,"voice":"by hand","analytics":null,"checkUpdates":null})");

  // A failed save keeps the settings in force but not the switch.
  fs::remove_all(folders.config());
  // A regular file where the folder should be makes the save fail.
  write_file(folders.config(), "not a folder");
  const std::string refused = call("set_settings", R"({"settings": {"analytics": false}})");
  // Only the start and end of the message are compared, as the middle depends on the system and
  // the path.
  EXPECT_TRUE(refused.starts_with("error: ") && refused.ends_with(")")) << refused;
  // Telemetry is switched before the file is written, so the refused call still turned it off,
  // while gpu remains "off" from the previous successful call.
  EXPECT_FALSE(telemetry::crash_reports_enabled());
  EXPECT_EQ(state.settings.get().gpu, "off");
  EXPECT_EQ(usage_events(), (std::vector<std::string>{"disabled", "enabled", "disabled"}));
}

TEST_F(DispatchTest, DebugLogIsWrittenOnlyUnderTheSelfTest) {
  // Sends the log into the test's folder, where its presence can be checked.
  ScopedEnv runtime_dir("XDG_RUNTIME_DIR", folders.root().c_str());
  const fs::path log = folders.root() / "tovu-dbg.log";
  {
    ScopedEnv off("TOVU_AUTOTEST", nullptr);
    // The reply is null whether or not something was written, so the front-end cannot tell the
    // difference.
    EXPECT_EQ(call("dbg_log", R"({"msg": "quiet"})"), "null");
    EXPECT_FALSE(fs::exists(log));
  }
  ScopedEnv on("TOVU_AUTOTEST", "");
  EXPECT_EQ(call("dbg_log", R"({"msg": "one"})"), "null");
  EXPECT_EQ(call("dbg_log", R"({"msg": "two"})"), "null");
  // Messages are appended, one to a line; a second call does not start the file afresh.
  EXPECT_EQ(testing::read_file(log), "one\ntwo\n");
}

TEST_F(DispatchTest, CheckUpdatesAnswersLaterFromTheTaskRuntime) {
  // Points the check at a loopback port where no server is expected, so it fails without leaving
  // the machine.
  ScopedEnv base("QUILLMERE_API_BASE", "http://127.0.0.1:1");
  // Carries the reply from the runtime's thread to this one. The wait of 10s leaves ample room for
  // the fixture's 1s timeout and keeps a lost answer from hanging the test.
  std::promise<CommandReply> answered;
  EXPECT_TRUE(dispatch_command(app, "check_updates", JsonValue::Object{},
                               [&answered](CommandReply r) { answered.set_value(std::move(r)); }));
  auto future = answered.get_future();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  CommandReply reply = future.get();
  EXPECT_FALSE(reply.ok);
  // The text names the usual host even though the base address was overridden for this test.
  EXPECT_TRUE(reply.value.as_string()->starts_with("could not reach api.quillmere.example: "));
}

TEST_F(DispatchTest, VoicesListsTheInstalledFolderSorted) {
  install_spanish();
  const fs::path folder = local_data / "models" / "tts" / "spanish_24l";
  // The prefix is matched by case, so VOICE_c is left out, and an empty name after the prefix
  // still counts.
  for (const char* f : {"voice_b.safetensors", "voice_A.safetensors", "VOICE_c.safetensors",
                        "notes.txt", "voice_.safetensors"}) {
    write_file(folder / f, "");
  }
  // Entries are judged by name alone: a folder named like a voice file is listed as "dir".
  fs::create_directories(folder / "voice_dir.safetensors");
  // Sorted by byte value, which puts the empty name first and the capital A before alba.
  EXPECT_EQ(call("voices", R"({"to": "es"})"), R"(["","A","alba","b","dir","lola"])");
  EXPECT_EQ(call("missing_models", R"({"to": "es"})"), "[]");

  // Installed, but its voices cannot be listed: none, not the built-in ones.
  fs::permissions(folder, fs::perms::owner_write | fs::perms::owner_exec);
  {
    testing::PermissionsHold hold;
    // With write and execute but no read permission, files can still be found by their exact
    // names, but the folder cannot be listed. Hence nothing is missing and yet there are no
    // voices.
    EXPECT_EQ(call("missing_models", R"({"to": "es"})"), "[]");
    EXPECT_EQ(call("voices", R"({"to": "es"})"), "[]");
  }
  // Gives access back so that the folder can be listed and removed at the end.
  fs::permissions(folder, fs::perms::owner_all);
}

TEST_F(DispatchTest, AMissingModelQueuesNothing) {
  install_spanish();
  fs::remove(local_data / "models" / "gemma-4-E2B-it-Q4_K_M.gguf");
  // The check comes before numbering and the usage event, so a refused call leaves no trace in
  // either.
  EXPECT_EQ(call("tovu_files", R"({"paths": ["/v/a.mp4"], "to": "es"})"), "error: NO_MODEL");
  // The voices depend on the speech folder, which is still complete.
  EXPECT_EQ(call("voices", R"({"to": "es"})"), R"(["alba","lola"])");
  EXPECT_TRUE(usage_events().empty());
  EXPECT_EQ(state.next_job_id.load(), 1u);
}

TEST_F(DispatchTest, FilesAreQueuedOnTheRealWorker) {
  install_spanish();
  const fs::path clip = folders.root() / "clip.wav";
  // 32000 samples at 16000 per second make two seconds of silence, the source of the 2 in
  // "tovu_run=2" below.
  ASSERT_TRUE(pipeline::write_wav_mono16(clip, 16000, std::vector<float>(32000, 0.0f)));
  // The first job stops at its first progress report; the second fails in
  // the pipeline, its input being absent.
  state.cancel_target->store(1);
  const std::string missing = (folders.root() / "missing.mp4").string();
  // The reply lists ids and paths as soon as the jobs are queued; how they end is told by events.
  EXPECT_EQ(call("tovu_files",
                 R"({"paths": [")" + clip.string() + R"(", ")" + missing + R"("], "to": "es"})"),
            R"([{"id":1,"path":")" + clip.string() + R"("},{"id":2,"path":")" + missing + R"("}])");
  // One event for each file. The absent one cannot be probed, so its event has no duration, but it
  // is queued all the same.
  EXPECT_EQ(usage_events(), (std::vector<std::string>{"tovu_run=2", "tovu_run"}));
  ASSERT_TRUE(events.wait_for_count("job:result", 2, 30s));
  // A job reports its status twice, once after starting and once after its result. The fourth
  // report is therefore the last event of the two jobs, and the list is complete once it is in.
  ASSERT_TRUE(events.wait_for_count("engine:status", 4, 5s));
  const auto recorded = events.events();
  std::vector<std::string> names;
  for (const auto& e : recorded) {
    // Progress reports are left out of the comparison, so that their number does not matter.
    if (e.name != "job:progress") names.push_back(e.name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"job:start", "engine:status", "job:result",
                                             "engine:status", "job:start", "engine:status",
                                             "job:result", "engine:status"}));
  // The index counts progress reports too, so finding the result right after the start and the
  // status shows that the job was stopped before one was sent.
  EXPECT_EQ(recorded[2].payload,
            R"({"id":1,"ok":false,"cancelled":true,"result":null,"error":null})");
  // The target is back at 0, so the cancellation does not linger for later jobs.
  EXPECT_EQ(state.cancel_target->load(), 0u);
  // The work folder was made before the job was stopped, and it stays after the cancellation.
  EXPECT_TRUE(fs::is_directory(local_data / "output" / "job-1" / "work"));
  EXPECT_TRUE(state.worker.has_worker());

  // A name that is not UTF-8 comes as a file URI: that file is probed (the
  // usage event carries its duration) and queued, and the reply gives the
  // text back as it came.
  const fs::path latin1 = folders.root() / "clip\xe9.wav";
  fs::copy_file(clip, latin1);
  const std::string text = path_to_text(latin1);
  EXPECT_EQ(call("tovu_files", R"({"paths": [")" + text + R"("], "to": "es"})"),
            R"([{"id":3,"path":")" + text + R"("}])");
  // The same two seconds as the clip it was copied from, which shows that the URI led to the real
  // file.
  EXPECT_EQ(usage_events().back(), "tovu_run=2");
  // Six is the four status reports so far plus two for job 3; waiting for them keeps its events
  // apart from the next jobs.
  ASSERT_TRUE(events.wait_for_count("engine:status", 6, 30s));

  // The numbering goes on across calls; the same path twice is two jobs, both
  // with the voice of the settings.
  Settings settings;
  // A voice that is not installed: its name in the job's error shows that the settings in force
  // reached the worker.
  settings.voice = "nobody";
  state.settings.set(settings);
  EXPECT_EQ(
      call("tovu_files",
           R"({"paths": [")" + clip.string() + R"(", ")" + clip.string() + R"("], "to": "es"})"),
      R"([{"id":4,"path":")" + clip.string() + R"("},{"id":5,"path":")" + clip.string() + R"("}])");
  // Two more jobs add four reports to the six.
  ASSERT_TRUE(events.wait_for_count("engine:status", 10, 30s));
  EXPECT_EQ(events.events().back().payload, R"({"state":"idle","message":null})");
  for (const auto& e : events.events()) {
    // Payloads begin with the job's id, so the prefix with its comma picks out job 5 exactly.
    if (e.name == "job:result" && e.payload.starts_with(R"({"id":5,)")) {
      EXPECT_EQ(e.payload, R"({"id":5,"ok":false,"cancelled":false,"result":null,)"
                           R"("error":"voice 'nobody' is not installed for this language"})");
    }
  }
}

// Leaves the process no room for another thread's stack.
void limit_address_space() {
  // The first number in statm is the size of the process's whole address space, counted in pages.
  long pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  const rlim_t now = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
  // Leaves 1 MiB above the present size, enough for small allocations but less than a thread's
  // default stack, commonly 8 MiB. Only the soft limit is lowered.
  const rlimit limit{now + (1u << 20), RLIM_INFINITY};
  ::setrlimit(RLIMIT_AS, &limit);
}

// A worker that cannot start fails the command instead of ending the program.
TEST_F(DispatchTest, AWorkerThatCannotStartFailsTheCommand) {
  // This style starts the test program anew for the child instead of going on from a bare fork,
  // which is unsafe once other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  install_spanish();
  // The clip is never written; as with missing.mp4 above, an absent input does not stop a file
  // from being queued.
  const std::string args =
      R"({"paths": [")" + (folders.root() / "clip.wav").string() + R"("], "to": "es"})";
  // The limit applies to the child process alone and leaves the other tests untouched. The child
  // exits with 0 only if the command was refused with the expected text and no worker is recorded;
  // the reply is printed to show what went wrong otherwise.
  EXPECT_EXIT(
      {
        limit_address_space();
        const std::string reply = call("tovu_files", args);
        std::fprintf(stderr, "%s\n", reply.c_str());
        std::_Exit(reply == "error: worker did not start" && !state.worker.has_worker() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tovu::desktop
