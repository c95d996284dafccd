// The built desktop program on a private X server and session bus: its
// window, the self-test's dropped file taken through a dubbing job, a screen
// shot, and a second start that leaves one window.

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "desktop/shell/test_display.h"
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

TEST(DesktopApp, SelfTestDubsTheDroppedFilePlaysItsPreviewsAndASecondStartLeavesOneWindow) {
  testing::TempDir dir;
  const fs::path clip = dir.path() / "clip.mp4";
  ASSERT_TRUE(run("flite", {"-voice", "slt", "-t", "Hello there. Thank you very much.", "-o",
                            (dir.path() / "raw.wav").string()}));
  ASSERT_TRUE(
      run("ffmpeg", {"-loglevel", "error", "-y", "-i", (dir.path() / "raw.wav").string(), "-af",
                     "adelay=700|700,apad=pad_dur=0.8", (dir.path() / "speech.wav").string()}));
  ASSERT_TRUE(
      run("ffmpeg", {"-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=10",
                     "-i", (dir.path() / "speech.wav").string(), "-shortest", "-c:v", "libx264",
                     "-c:a", "aac", clip.string()}));
  // The demo's models, installed where the window downloads its own; the two
  // engines come from the program's folder.
  ASSERT_TRUE(
      run(TOVU_SOURCE_DIR "/scripts/demo_models.sh",
          {TOVU_BINARY_DIR, (dir.path() / "local" / "com.quillmere.tovu" / "models").string()}));
  const fs::path runtime = dir.path() / "run";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);

  XvfbDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  const std::vector<std::string> env{
      "DISPLAY=" + display.name(),
      "HOME=" + (dir.path() / "home").string(),
      "XDG_RUNTIME_DIR=" + runtime.string(),
      "LOCALAPPDATA=" + (dir.path() / "local").string(),
      "APPDATA=" + (dir.path() / "roaming").string(),
      "GTK_A11Y=none",
      "NO_AT_BRIDGE=1",
      "TOVU_AUTOTEST=" + clip.string(),
      "TOVU_NO_DEV=1",
      "LLM_RS_THREADS=1",
  };
  // A session bus of its own, where the first instance owns the program's name.
  const fs::path bus = dir.path() / "bus";
  Child bus_daemon({"dbus-daemon", "--session", "--nofork", "--address=unix:path=" + bus.string()},
                   env);
  for (int i = 0; i < 100 && !fs::exists(bus); ++i) std::this_thread::sleep_for(100ms);
  std::vector<std::string> app_env = env;
  app_env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + bus.string());
  fs::create_directories(dir.path() / "local" / "com.quillmere.tovu" / "output" / "job-7");

  Child app({TOVU_DESKTOP_APP}, app_env, (dir.path() / "app.log").string());
  // The page logs each job event through the back-end while in self-test mode.
  const fs::path log = runtime / "tovu-dbg.log";
  std::string events;
  for (int i = 0; i < 1800 && events.find("result ok=") == std::string::npos; ++i) {
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(app.running());
    if (fs::exists(log)) events = testing::read_file(log);
  }
  ASSERT_NE(events.find("result ok="), std::string::npos)
      << events << testing::read_file(dir.path() / "app.log");
  EXPECT_NE(events.find("result ok=true"), std::string::npos)
      << events << testing::read_file(dir.path() / "app.log");
  EXPECT_NE(events.find("progress translate 100\n"), std::string::npos) << events;
  // The previous run's job folders were cleared at start.
  EXPECT_FALSE(fs::exists(dir.path() / "local" / "com.quillmere.tovu" / "output" / "job-7"));

  // The done card's previews, the dubbed copy and the original, play.
  for (int i = 0; i < 900 && events.find("preview original ") == std::string::npos; ++i) {
    std::this_thread::sleep_for(100ms);
    events = testing::read_file(log);
  }
  EXPECT_NE(events.find("preview dubbed plays\n"), std::string::npos) << events;
  EXPECT_NE(events.find("preview original plays\n"), std::string::npos) << events;

  const fs::path shot = dir.path() / "window.png";
  ASSERT_TRUE(run("import", {"-display", display.name(), "-window", "root", shot.string()}));
  EXPECT_GT(colour_count(shot), 16) << "the window looks blank";
  fs::create_directories(TOVU_SHOT_DIR);
  fs::copy_file(shot, fs::path(TOVU_SHOT_DIR) / "desktop_app.png",
                fs::copy_options::overwrite_existing);

  EXPECT_EQ(app_windows(app_env, dir.path()), 1);
  Child second({TOVU_DESKTOP_APP}, app_env, (dir.path() / "second.log").string());
  EXPECT_EQ(second.wait_for_exit(60s), 0) << testing::read_file(dir.path() / "second.log");
  EXPECT_EQ(app_windows(app_env, dir.path()), 1);
  EXPECT_TRUE(app.running());
}

}  // namespace
}  // namespace tovu::desktop
