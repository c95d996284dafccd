// The window's page and its bridge to the back-end, in a real web view on a
// private X server.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/json_writer.h"
#include "common/path_text.h"
#include "desktop/shell/test_window.h"
#include "desktop/shell/test_xdnd.h"
#include "desktop/worker/job_output.h"
#include "platform/process.h"
#include "testing/temp_dir.h"

namespace tovu::desktop::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::spin_until;

// Four seconds of a test picture and tone in `file`, made with `codecs`.
void make_clip(const fs::path& file, const std::vector<std::string>& codecs) {
  // Two generated inputs, so no sample files are needed: 25 pictures a second for 4 seconds make
  // 100 frames, with a tone of the same length.
  std::vector<std::string> args{"-loglevel",
                                "error",
                                "-y",
                                "-f",
                                "lavfi",
                                "-i",
                                "testsrc2=size=160x120:rate=25:duration=4",
                                "-f",
                                "lavfi",
                                "-i",
                                "sine=frequency=440:duration=4"};
  // The codec options follow both inputs and precede the file name, which makes them options of
  // the output. The file's extension picks the container.
  args.insert(args.end(), codecs.begin(), codecs.end());
  args.push_back(file.string());
  auto made = platform::run_process("ffmpeg", args);
  // A fatal assertion leaves this helper, not the test that called it, and compiles only because
  // the helper returns void.
  ASSERT_TRUE(made && made->exit_code == 0) << file;
}

// Script lines that end in "plays" when the video element `v` plays, muted
// (nothing may need a sound device; the clock still runs), else in why not.
const std::string kPlayVideo =
    "v.muted = true;"
    "await new Promise((ok, no) => {"
    "  const failed = () => no('error ' + v.error.code);"
    "  if (v.error) failed(); else if (v.readyState >= 1) ok();"
    "  v.onloadedmetadata = ok; v.onerror = failed;"
    "});"
    "await v.play();"
    "for (let i = 0; i < 100 && v.currentTime < 0.3; ++i)"
    "  await new Promise((ok) => setTimeout(ok, 50));"
    "v.pause();"
    "return v.currentTime >= 0.3 ? 'plays' : 'stuck at ' + v.currentTime;";

// The lambdas below use run and shell_ without a capture, so these are static and the window is
// shared. A test may find what an earlier one left: one counts the cards before it adds its own,
// another clears opened_ first.
class PageBridge : public testing::LiveWindow {};

// run gives a script's result as JSON, so a string comes back in quotes; a thrown value comes back
// as "threw: ", its type and its text.
TEST_F(PageBridge, InvokeSettlesOnceWithTheResultOrTheErrorText) {
  // The order of an object's members may change on the way; the back-end
  // looks them up by name.
  EXPECT_EQ(run("const r = await tovuHost.invoke('echo', {to: 'es', n: [1, 2.5, null]});"
                "return [Object.keys(r).sort(), r.to, r.n]"),
            R"([["n","to"],"es",[1,2.5,null]])");
  // A call without arguments reaches the command as an empty object, not as null.
  EXPECT_EQ(run("return await tovuHost.invoke('echo')"), "{}");
  EXPECT_EQ(run("return await tovuHost.invoke('fail', {})"),
            "threw: string could not write /x: No such file or directory (os error 2)");
  EXPECT_EQ(run("return await tovuHost.invoke('twice', {})"), "\"first\"");
  EXPECT_EQ(run("return await tovuHost.invoke('later', {})"), R"({"from":"task"})");
  EXPECT_EQ(run("return await tovuHost.invoke('dropped', {})"),
            "threw: string the command ended without an answer");
  // The odd byte is replaced when the reply is built in make_reply; without that the page would
  // get no answer to this call.
  EXPECT_EQ(run("return await tovuHost.invoke('latin1', {})"),
            "threw: string cannot read /v/caf\uFFFD.mp4");
  // Names are matched whole and case-sensitively.
  EXPECT_EQ(run("return await tovuHost.invoke('Echo', {})"),
            "threw: string Command Echo not found");
  EXPECT_EQ(run("return await tovuHost.invoke('echo2', {})"),
            "threw: string Command echo2 not found");
}

TEST_F(PageBridge, EventsReachTheListenersUntilTheyUnlisten) {
  run("window.got = []; window.stop = tovuHost.listen('job:progress', (p) => got.push(p));"
      "tovuHost.listen('job:start', (p) => got.push(['start', p]));");
  // Sent from a thread of its own, as a job would do it. The join shows only that the event was
  // handed over; it reaches the page once the user-interface loop runs, hence the wait.
  std::thread([] {
    (void)worker::emit_event(shell_->events, "job:progress",
                             JsonValue::Object{{"id", 1}, {"stage", "mix"}, {"frac", 0.5}});
  }).join();
  ASSERT_TRUE(spin_until([] { return run("return got.length") == "1"; }));
  // Unlistening twice must do no harm and must leave the other event's listener in place.
  run("stop(); stop();");
  (void)worker::emit_event(shell_->events, "job:progress", JsonValue::Object{{"id", 2}});
  (void)worker::emit_event(shell_->events, "job:start", JsonValue::Object{{"id", 3}});
  // The event with id 2 was sent before the one with id 3, so once the latter has arrived, an
  // unwanted id 2 would be in the list as well and the comparison below would fail.
  ASSERT_TRUE(spin_until([] { return run("return got.length") == "2"; }));
  EXPECT_EQ(run("return got"), R"([{"id":1,"stage":"mix","frac":0.5},["start",{"id":3}]])");
  // A file name that is not UTF-8 still arrives, its odd byte replaced.
  (void)worker::emit_event(shell_->events, "job:start",
                           JsonValue::Object{{"path", "/v/caf\xe9.mp4"}});
  ASSERT_TRUE(spin_until([] { return run("return got.length") == "3"; }, 5s));
  // The third entry is the pair ['start', p], so [2][1] is its payload.
  EXPECT_EQ(run("return got[2][1].path"), "\"/v/caf\uFFFD.mp4\"");

  run("window.drags = []; window.undrag = tovuHost.onFileDrag((d) => drags.push(d));");
  // Calls the delivery directly, without GTK; the drag handlers themselves are covered by the real
  // drop further down.
  deliver_to_page(*shell_, "drag", "", R"({"type":"drop","paths":["/v/a.mp4"]})");
  run("undrag();");
  deliver_to_page(*shell_, "drag", "", R"({"type":"leave","paths":[]})");
  EXPECT_EQ(run("return drags"), R"([{"type":"drop","paths":["/v/a.mp4"]}])");
}

TEST_F(PageBridge, DroppedFilesAreNamedByWhatFollowsTheLastSlash) {
  // Cards of earlier tests may be on the page, so the count is taken first and two more are
  // expected.
  const std::string cards = run("return document.querySelectorAll('.job-name').length");
  const std::string more = std::to_string(std::stoi(cards) + 2);
  // The doubled backslash is JSON for a single one, which Linux allows in a file name: the card
  // must show "notes\script.mp4" and not "script.mp4".
  deliver_to_page(*shell_, "drag", "",
                  R"({"type":"drop","paths":["/v/notes\\script.mp4","/v/clip.mp4"]})");
  ASSERT_TRUE(spin_until(
      [&] { return run("return document.querySelectorAll('.job-name').length") == more; }));
  // New cards go to the top, so the file dropped last comes first.
  EXPECT_EQ(run("return [...document.querySelectorAll('.job-name')].slice(0, 2)"
                ".map((e) => e.textContent)"),
            R"(["clip.mp4","notes\\script.mp4"])");
}

TEST_F(PageBridge, OnlyTheMakersSiteIsOpened) {
  opened_.clear();
  // The null is what open_url resolves with when the opener reports success.
  EXPECT_EQ(run("return await tovuHost.openUrl('https://quillmere.example/help')"), "null");
  // Each address misses the pattern in its own way: another host, another scheme, the right host
  // as the mere beginning of a longer one, and a local file.
  for (auto url : {"https://evil.example/", "http://quillmere.example/",
                   "https://quillmere.example.evil.example/", "file:///etc/passwd"}) {
    EXPECT_EQ(run(std::string("return await tovuHost.openUrl('") + url + "')"),
              "threw: string refusing to open an address outside https://quillmere.example/*")
        << url;
  }
  // Checks that the refused addresses never reached the opener, beyond the page being told so.
  EXPECT_EQ(opened_, std::vector<std::string>{"https://quillmere.example/help"});
}

TEST_F(PageBridge, ThePageCannotLeaveTheAppsOrigin) {
  const std::string start = webkit_web_view_get_uri(shell_->view);
  EXPECT_EQ(start, "tovu://app/index.html");
  // on_decide_policy ignores requests for new windows, so the page gets null.
  EXPECT_EQ(run("return window.open('https://example.com/') === null"), "true");
  for (auto target :
       {"https://example.com/", "file:///etc/passwd", "tovu-media://localhost/x", "about:blank"}) {
    run(std::string("location.href = '") + target + "'; return 0");
    // A refused navigation gives no signal to wait for. The condition is never true, so the loop
    // runs for the full 300 ms and a navigation that was let through would have time to change the
    // address.
    spin_until([] { return false; }, 300ms);
    EXPECT_EQ(webkit_web_view_get_uri(shell_->view), start) << target;
    // The host object still being there shows that the page itself was kept, not just its address.
    EXPECT_EQ(run("return typeof tovuHost.invoke"), "\"function\"") << target;
  }
}

TEST_F(PageBridge, PageFilesCarryTheSecurityPolicy) {
  // Fetched from inside the page, so the headers are those that the page's own loader sees.
  EXPECT_EQ(run("const r = await fetch('/index.html');"
                "return [r.status, r.headers.get('content-security-policy'),"
                "        (await r.text()).includes('<div id=\"app\">')]"),
            "[200,\"" + shell_->config.content_security_policy + "\",true]");
  EXPECT_EQ(run("return (await fetch('/nothing-here.js')).status"), "404");
}

// Every kind of file the pipeline takes and writes plays in the window's
// player, as it meets them: through the media server, with ranges.
TEST_F(PageBridge, MediaFilesPlayThroughTheMediaServer) {
  tovu::testing::TempDir dir;
  // Allowing the folder once covers each clip made in it below.
  shell_->media.allow_folder(dir.path());
  struct Case {
    const char* name;
    std::vector<std::string> codecs;
  };
  // "-vn" drops the test picture and leaves a sound file. Where no codec is named, ffmpeg takes
  // its default for the extension.
  const Case cases[] = {
      {"clip.mp4", {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac"}},
      {"clip.webm", {"-c:v", "libvpx", "-c:a", "libopus"}},
      {"clip.mkv", {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac"}},
      {"clip.mov", {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac"}},
      {"clip.avi", {"-c:v", "mpeg4", "-c:a", "mp3"}},
      {"clip.mpg", {"-c:v", "mpeg2video", "-c:a", "mp2"}},
      {"clip.ts", {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac"}},
      {"clip.wmv", {"-c:v", "wmv2", "-c:a", "wmav2"}},
      {"tune.wav", {"-vn"}},
      {"tune.mp3", {"-vn"}},
      {"tune.m4a", {"-vn", "-c:a", "aac"}},
      {"tune.flac", {"-vn"}},
      {"tune.ogg", {"-vn", "-c:a", "libvorbis"}},
  };
  for (const Case& c : cases) {
    const fs::path file = dir.path() / c.name;
    make_clip(file, c.codecs);
    // json_compact turns the path into a quoted script string. The finally part removes the
    // element even when playing throws, so that no case leaves its player to the next.
    EXPECT_EQ(run("const v = document.createElement('video');"
                  "v.src = tovuHost.assetUrl(" +
                  json_compact(file.string()) +
                  ");"
                  "document.body.append(v);"
                  "try {" +
                  kPlayVideo + "} finally { v.remove(); }"),
              "\"plays\"")
        << c.name;
  }
}

// A window of its own: the job numbers of its cards start at 1.
class RealDrop : public testing::LiveWindow {};

// A file dragged from another program onto the window, as a user drops one,
// with a name that is not UTF-8 (Linux allows any bytes): its card shows the
// name, and both its previews play, the original from the dropped file itself,
// the dubbed one from a result named from the same bytes.
TEST_F(RealDrop, ADroppedFileIsQueuedAndItsPreviewsPlay) {
  tovu::testing::TempDir dir;
  // A hex escape runs on through every hex digit after it, so the byte has to be followed by
  // something else, here a dot and below an underscore.
  const fs::path clip = dir.path() / "caf\xe9.mp4";
  make_clip(clip, {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac"});
  // The job folders, where the results are played from.
  const fs::path jobs = dir.path() / "output";
  fs::create_directories(jobs);
  // Only the results folder is allowed here. The clip lies outside it, so its preview can play
  // only if the drop itself has allowed the file in on_drag_data.
  shell_->media.allow_folder(jobs);
  const fs::path dubbed = jobs / "caf\xe9_dubbed_es.mp4";
  // A copy of the clip stands for the dubbed result, as no job is run.
  fs::copy_file(clip, dubbed);
  run("window.drags = []; tovuHost.onFileDrag((d) => drags.push(d.type)); return 0");

  int left = 0, top = 0;
  // The drop is aimed in screen coordinates, so the view's own position is added to a point inside
  // it.
  gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(shell_->view)), &left, &top);
  std::atomic<bool> done = false;
  std::string outcome;
  // The source needs answers from this window during the drag, and those come from the loop on
  // this thread. It therefore runs on a second thread while spin_until keeps the loop going.
  std::thread source([&] {
    outcome = testing::xdnd_drop(::getenv("DISPLAY"), left + 500, top + 300, {file_uri(clip)});
    done = true;
  });
  spin_until([&] { return done.load(); }, 30s);
  // `outcome` is a plain string written by the other thread; the join makes it right to read it
  // here. Empty means that the drop went through.
  source.join();
  ASSERT_EQ(outcome, "");
  ASSERT_TRUE(spin_until(
      [] { return run("return document.querySelectorAll('.job-card').length") == "1"; }));
  // No "leave" may appear between the two, although GTK signals one before the drop.
  EXPECT_EQ(run("return drags"), R"(["enter","drop"])");
  EXPECT_EQ(run("const n = document.querySelector('.job-name'); return [n.textContent, n.title]"),
            "[\"caf\uFFFD.mp4\"," + json_compact(dir.path().string() + "/caf\uFFFD.mp4") + "]");

  // The result is filled in by hand. It is sent for job 1, which has to be the number of the
  // dropped file's card, hence the window of its own.
  worker::JobOutput result;
  result.out_path = dubbed;
  result.suggested_name = dubbed.filename().native();
  result.srt_original = jobs / "caf\xe9.original.srt";
  result.srt_translated = jobs / "caf\xe9.es.srt";
  (void)worker::emit_event(shell_->events, worker::kJobResultEvent,
                           worker::serialize_job_result(1, result));
  ASSERT_TRUE(spin_until(
      [] { return run("return !!document.querySelector('.job-card video')") == "true"; }));
  // The clicks go through both labels, so the original is reached by a real switch away from the
  // dubbed one.
  for (const char* label : {"Dubbed", "Original"}) {
    // The short wait lets the page put the chosen video in place; the element is looked up only
    // after it, since a switch may replace it.
    EXPECT_EQ(run(std::string("const card = document.querySelector('.job-card');"
                              "[...card.querySelectorAll('.preview-switch button')]"
                              "  .find((b) => b.textContent === '") +
                  label +
                  "').click();"
                  "await new Promise((ok) => setTimeout(ok, 100));"
                  "const v = card.querySelector('video');" +
                  kPlayVideo),
              "\"plays\"")
        << label;
  }
}

}  // namespace
}  // namespace tovu::desktop::shell
