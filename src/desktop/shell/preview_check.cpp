/*
 * Runs a script in the page that waits for the first preview, plays its two versions in turn and
 * reports each through the dbg_log command. The native side only starts it, on the user-interface
 * thread, and does not wait: the outcome is found in the log alone.
 */
#include "desktop/shell/preview_check.h"

#include <string_view>

#include "desktop/shell/ui_thread.h"

namespace tovu::desktop::shell {

namespace {

// The script waits up to an hour for a preview. A version "plays" when its clock moves more than
// 0.3 seconds on within 20 seconds. The second version must be a new video element, or it is
// logged as missing, so that the first is not tested twice.
std::string_view preview_check_script() {
  static constexpr std::string_view kScript = R"js((async () => {
  const log = (msg) => window.tovuHost.invoke('dbg_log', { msg });
  const sleep = (ms) => new Promise((ok) => setTimeout(ok, ms));
  const waitFor = async (find, ms) => {
    for (const end = Date.now() + ms; Date.now() < end; await sleep(100)) {
      const found = find();
      if (found) return found;
    }
    return null;
  };
  const outcome = async (video) => {
    video.muted = true;
    if (!(await waitFor(() => video.readyState >= 1 || video.error, 20000))) return 'no metadata';
    if (video.error) return 'error ' + video.error.code + ' ' + video.error.message;
    const start = video.currentTime;
    try {
      await video.play();
    } catch (e) {
      return 'refused ' + e;
    }
    const moved = await waitFor(() => video.currentTime > start + 0.3, 20000);
    video.pause();
    return moved ? 'plays' : 'stuck at ' + video.currentTime;
  };
  const preview = await waitFor(() => document.querySelector('.job-card .preview'), 3600000);
  if (!preview) return log('preview none');
  let previous = null;
  for (const label of ['Dubbed', 'Original']) {
    const button = [...preview.querySelectorAll('.preview-switch button')].find(
      (b) => b.textContent === label,
    );
    if (button) button.click();
    const video = await waitFor(() => {
      const v = preview.querySelector('video');
      return v !== previous ? v : null;
    }, 5000);
    log('preview ' + label.toLowerCase() + ' ' + (video ? await outcome(video) : 'missing'));
    previous = video;
  }
})();
)js";
  return kScript;
}

}  // namespace

void check_preview_when_done(Shell& shell) {
  run_on_ui_thread([&shell] {
    // The window may be gone by the time this runs.
    if (!shell.view) return;
    const std::string_view script = preview_check_script();
    // The length is passed along, so the text need not end in a null.
    webkit_web_view_evaluate_javascript(shell.view, script.data(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  });
}

}  // namespace tovu::desktop::shell
