#include "desktop/shell/setup.h"

#include <gtest/gtest.h>

#include <fstream>

#include "desktop/app_state.h"
#include "desktop/settings.h"
#include "testing/fifo.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace tovu::desktop::shell {
namespace {

namespace fs = std::filesystem;

// Setup registers the process's one state, so each case runs in a process of
// its own (as CTest runs them).
class Setup : public ::testing::Test {
 protected:
  fs::path local() const { return dir.path() / "local" / "com.quillmere.tovu"; }
  fs::path config() const { return dir.path() / "roaming" / "com.quillmere.tovu"; }

  tovu::testing::TempDir dir;
  tovu::testing::ScopedEnv local_env{"LOCALAPPDATA", (dir.path() / "local").c_str()};
  tovu::testing::ScopedEnv roaming_env{"APPDATA", (dir.path() / "roaming").c_str()};
  tovu::testing::ScopedEnv no_autotest{"TOVU_AUTOTEST", nullptr};
  // Nothing leaves the machine: uploads go to a closed loopback port.
  tovu::testing::ScopedEnv api{"QUILLMERE_API_BASE", "http://127.0.0.1:9"};
  Shell shell{make_app_config(), nullptr};
};

TEST_F(Setup, ClearsTheOutputAreaAndRegistersTheStateWithTheSavedSettings) {
  fs::create_directories(local() / "output" / "job-3" / "work");
  std::ofstream(local() / "output" / "job-3" / "work" / "audio.wav") << "x";
  fs::create_directories(config());
  std::ofstream(config() / "settings.json")
      << settings_file_text({std::nullopt, "fr", "estelle", false, std::nullopt});

  setup_app(shell);
  EXPECT_FALSE(fs::exists(local() / "output"));
  AppState* state = app_state();
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->settings.get().voice, "estelle");
  EXPECT_EQ(state->next_job_id.load(), 1u);
  EXPECT_EQ(state->status->get().state, "idle");
  // The results the jobs will write may be played in the window.
  fs::create_directories(local() / "output" / "job-1");
  std::ofstream(local() / "output" / "job-1" / "clip_dubbed_fr.mp4") << "x";
  EXPECT_TRUE(shell.media.admits(local() / "output" / "job-1" / "clip_dubbed_fr.mp4"));
  EXPECT_FALSE(shell.media.admits(config() / "settings.json"));
  on_run_event(shell);
}

TEST_F(Setup, LeavesAFileNamedOutputInPlace) {
  fs::create_directories(local());
  std::ofstream(local() / "output") << "not ours";
  setup_app(shell);
  EXPECT_TRUE(fs::is_regular_file(local() / "output"));
  EXPECT_NE(app_state(), nullptr);
  on_run_event(shell);
}

// A settings file that is not a regular file reads as no settings, at once.
TEST_F(Setup, AFifoNamedSettingsJsonLeavesTheDefaults) {
  tovu::testing::FreeingFifo fifo(config() / "settings.json");
  ASSERT_TRUE(fifo.made());
  setup_app(shell);
  AppState* state = app_state();
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->settings.get(), Settings{});
  EXPECT_FALSE(fifo.reader_was_stuck());
  on_run_event(shell);
}

}  // namespace
}  // namespace tovu::desktop::shell
