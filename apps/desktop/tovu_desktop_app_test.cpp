// The built desktop program on a private X server and session bus: its
// window, the self-test's dropped file taken through a dubbing job, a screen
// shot, a second start that leaves one window, and a file dropped as a user
// drops one.

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <thread>

#include "common/path_text.h"
#include "desktop/shell/test_display.h"
#include "desktop/shell/test_xdnd.h"
#include "platform/process.h"
#include "testing/read_file.h"
#include "testing/temp_dir.h"

namespace tovu::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shell::testing::Child;
using shell::testing::XvfbDisplay;

bool run(const std::string& program, const std::vector<std::string>& args) {
  auto out = platform::run_process(program, args);
  EXPECT_TRUE(out && out->exit_code == 0) << program << ": " << (out ? out->standard_error : "");
  return out && out->exit_code == 0;
}

// The number of distinct colours in a PNG file.
int colour_count(const fs::path& png) {
  auto out = platform::run_process("convert", {png.string(), "-format", "%k", "info:"});
  return out && out->exit_code == 0 ? std::stoi(out->standard_output) : 0;
}

// The number of windows on the display of `env` titled "Quillmere Tovu".
int app_windows(const std::vector<std::string>& env, const fs::path& scratch) {
  const fs::path count = scratch / "window-count";
  Child search({"sh", "-c", "xdotool search --name '^Quillmere Tovu$' | wc -l > " + count.string()},
               env);
  search.wait_for_exit(20s);
  return std::stoi(testing::read_file(count));
}

// The built program's world: a spoken clip, the demo's models where the window
// downloads its own, a private X server and session bus, and the program's
// environment with `autotest` as TOVU_AUTOTEST.
class DesktopApp : public ::testing::Test {
 protected:
  void SetUp() override {
    clip = dir.path() / "clip.mp4";
    ASSERT_TRUE(run("flite", {"-voice", "slt", "-t", "Hello there. Thank you very much.", "-o",
                              (dir.path() / "raw.wav").string()}));
    ASSERT_TRUE(
        run("ffmpeg", {"-loglevel", "error", "-y", "-i", (dir.path() / "raw.wav").string(), "-af",
                       "adelay=700|700,apad=pad_dur=0.8", (dir.path() / "speech.wav").string()}));
    ASSERT_TRUE(
        run("ffmpeg", {"-loglevel", "error", "-y", "-f", "lavfi", "-i",
                       "testsrc=size=64x48:rate=10", "-i", (dir.path() / "speech.wav").string(),
                       "-shortest", "-c:v", "libx264", "-c:a", "aac", clip.string()}));
    // The engines come from the program's folder.
    ASSERT_TRUE(run(TOVU_SOURCE_DIR "/scripts/demo_models.sh",
                    {TOVU_BINARY_DIR, (local() / "models").string()}));
    fs::create_directories(runtime());
    fs::permissions(runtime(), fs::perms::owner_all);
    ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  }

  fs::path local() const { return dir.path() / "local" / "com.quillmere.tovu"; }
  fs::path runtime() const { return dir.path() / "run"; }
  // The page logs each job event there through the back-end under the
  // self-test variable.
  fs::path debug_log() const { return runtime() / "tovu-dbg.log"; }

  // The environment of the program, on its own session bus (started here),
  // where the first instance owns the program's name.
  std::vector<std::string> app_env(const std::string& autotest) {
    std::vector<std::string> env{
        "DISPLAY=" + display.name(),
        "HOME=" + (dir.path() / "home").string(),
        "XDG_RUNTIME_DIR=" + runtime().string(),
        "LOCALAPPDATA=" + (dir.path() / "local").string(),
        "APPDATA=" + (dir.path() / "roaming").string(),
        "GTK_A11Y=none",
        "NO_AT_BRIDGE=1",
        "TOVU_AUTOTEST=" + autotest,
        "TOVU_NO_DEV=1",
        "LLM_RS_THREADS=1",
    };
    const fs::path bus = dir.path() / "bus";
    bus_daemon =
        std::make_unique<Child>(std::vector<std::string>{"dbus-daemon", "--session", "--nofork",
                                                         "--address=unix:path=" + bus.string()},
                                env);
    for (int i = 0; i < 100 && !fs::exists(bus); ++i) std::this_thread::sleep_for(100ms);
    env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + bus.string());
    return env;
  }

  // The debug log once it holds `text`, or as it is after `limit`.
  std::string wait_for_log(const std::string& text, std::chrono::seconds limit, const Child& app) {
    std::string events;
    for (auto end = std::chrono::steady_clock::now() + limit;
         events.find(text) == std::string::npos && std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(100ms);
      if (!app.running()) break;
      if (fs::exists(debug_log())) events = testing::read_file(debug_log());
    }
    return events;
  }

  testing::TempDir dir;
  fs::path clip;
  XvfbDisplay display;
  std::unique_ptr<Child> bus_daemon;
};

TEST_F(DesktopApp, SelfTestDubsTheDroppedFilePlaysItsPreviewsAndASecondStartLeavesOneWindow) {
  const std::vector<std::string> env = app_env(clip.string());
  fs::create_directories(local() / "output" / "job-7");

  Child app({TOVU_DESKTOP_APP}, env, (dir.path() / "app.log").string());
  std::string events = wait_for_log("result ok=", 180s, app);
  ASSERT_TRUE(app.running()) << testing::read_file(dir.path() / "app.log");
  ASSERT_NE(events.find("result ok="), std::string::npos)
      << events << testing::read_file(dir.path() / "app.log");
  EXPECT_NE(events.find("result ok=true"), std::string::npos)
      << events << testing::read_file(dir.path() / "app.log");
  EXPECT_NE(events.find("progress translate 100\n"), std::string::npos) << events;
  // The previous run's job folders were cleared at start.
  EXPECT_FALSE(fs::exists(local() / "output" / "job-7"));

  // The done card's previews, the dubbed copy and the original, play.
  events = wait_for_log("preview original ", 90s, app);
  EXPECT_NE(events.find("preview dubbed plays\n"), std::string::npos) << events;
  EXPECT_NE(events.find("preview original plays\n"), std::string::npos) << events;

  const fs::path shot = dir.path() / "window.png";
  ASSERT_TRUE(run("import", {"-display", display.name(), "-window", "root", shot.string()}));
  EXPECT_GT(colour_count(shot), 16) << "the window looks blank";
  fs::create_directories(TOVU_SHOT_DIR);
  fs::copy_file(shot, fs::path(TOVU_SHOT_DIR) / "desktop_app.png",
                fs::copy_options::overwrite_existing);

  EXPECT_EQ(app_windows(env, dir.path()), 1);
  Child second({TOVU_DESKTOP_APP}, env, (dir.path() / "second.log").string());
  EXPECT_EQ(second.wait_for_exit(60s), 0) << testing::read_file(dir.path() / "second.log");
  EXPECT_EQ(app_windows(env, dir.path()), 1);
  EXPECT_TRUE(app.running());
}

// A file whose name is not UTF-8 (Linux allows any bytes), dragged onto the
// window from another program: it is dubbed, and its results are named from
// its own bytes. The self-test variable, not being Unicode, only turns on the
// debug log.
TEST_F(DesktopApp, ADroppedFileWhoseNameIsNotUtf8IsDubbedUnderItsOwnName) {
  const fs::path latin1 = dir.path() / "caf\xe9.mp4";
  fs::rename(clip, latin1);
  const std::vector<std::string> env = app_env(latin1.string());
  Child app({TOVU_DESKTOP_APP}, env, (dir.path() / "app.log").string());

  // Dropped again until the page, once up, queues it: the worker makes the
  // job's folder when it takes the job.
  const fs::path job = local() / "output" / "job-1";
  std::string dropped;
  for (int attempt = 0; attempt < 12 && !fs::exists(job) && app.running(); ++attempt) {
    dropped = shell::testing::xdnd_drop(display.name(), 510, 360, {file_uri(latin1)});
    for (int i = 0; i < 100 && !fs::exists(job); ++i) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(fs::exists(job)) << dropped << testing::read_file(dir.path() / "app.log");

  const std::string events = wait_for_log("result ok=", 180s, app);
  EXPECT_NE(events.find("result ok=true"), std::string::npos)
      << events << testing::read_file(dir.path() / "app.log");
  for (auto name : {"caf\xe9_dubbed_es.mp4", "caf\xe9.original.srt", "caf\xe9.es.srt"})
    EXPECT_TRUE(fs::is_regular_file(job / name)) << name;
}

}  // namespace
}  // namespace tovu::desktop
