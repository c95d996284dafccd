// The window's page and its bridge to the back-end, in a real web view on a
// private X server.

#include <gtest/gtest.h>

#include <thread>

#include "common/json_writer.h"
#include "desktop/shell/test_window.h"
#include "platform/process.h"
#include "testing/temp_dir.h"

namespace tovu::desktop::shell {
namespace {

using namespace std::chrono_literals;
using testing::spin_until;

class PageBridge : public testing::LiveWindow {};

TEST_F(PageBridge, InvokeSettlesOnceWithTheResultOrTheErrorText) {
  // The order of an object's members may change on the way; the back-end
  // looks them up by name.
  EXPECT_EQ(run("const r = await tovuHost.invoke('echo', {to: 'es', n: [1, 2.5, null]});"
                "return [Object.keys(r).sort(), r.to, r.n]"),
            R"([["n","to"],"es",[1,2.5,null]])");
  EXPECT_EQ(run("return await tovuHost.invoke('echo')"), "{}");
  EXPECT_EQ(run("return await tovuHost.invoke('fail', {})"),
            "threw: string could not write /x: No such file or directory (os error 2)");
  EXPECT_EQ(run("return await tovuHost.invoke('twice', {})"), "\"first\"");
  EXPECT_EQ(run("return await tovuHost.invoke('later', {})"), R"({"from":"task"})");
  EXPECT_EQ(run("return await tovuHost.invoke('dropped', {})"),
            "threw: string the command ended without an answer");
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
  std::thread([] {
    (void)worker::emit_event(shell_->events, "job:progress",
                             JsonValue::Object{{"id", 1}, {"stage", "mix"}, {"frac", 0.5}});
  }).join();
  ASSERT_TRUE(spin_until([] { return run("return got.length") == "1"; }));
  run("stop(); stop();");
  (void)worker::emit_event(shell_->events, "job:progress", JsonValue::Object{{"id", 2}});
  (void)worker::emit_event(shell_->events, "job:start", JsonValue::Object{{"id", 3}});
  ASSERT_TRUE(spin_until([] { return run("return got.length") == "2"; }));
  EXPECT_EQ(run("return got"), R"([{"id":1,"stage":"mix","frac":0.5},["start",{"id":3}]])");
  // A file name that is not UTF-8 still arrives, its odd byte replaced.
  (void)worker::emit_event(shell_->events, "job:start",
                           JsonValue::Object{{"path", "/v/caf\xe9.mp4"}});
  ASSERT_TRUE(spin_until([] { return run("return got.length") == "3"; }, 5s));
  EXPECT_EQ(run("return got[2][1].path"), "\"/v/caf\uFFFD.mp4\"");

  run("window.drags = []; window.undrag = tovuHost.onFileDrag((d) => drags.push(d));");
  deliver_to_page(*shell_, "drag", "", R"({"type":"drop","paths":["/v/a.mp4"]})");
  run("undrag();");
  deliver_to_page(*shell_, "drag", "", R"({"type":"leave","paths":[]})");
  EXPECT_EQ(run("return drags"), R"([{"type":"drop","paths":["/v/a.mp4"]}])");
}

TEST_F(PageBridge, DroppedFilesAreNamedByWhatFollowsTheLastSlash) {
  deliver_to_page(*shell_, "drag", "",
                  R"({"type":"drop","paths":["/v/notes\\script.mp4","/v/clip.mp4"]})");
  ASSERT_TRUE(spin_until(
      [] { return run("return document.querySelectorAll('.job-name').length") == "2"; }));
  EXPECT_EQ(run("return [...document.querySelectorAll('.job-name')].map((e) => e.textContent)"),
            R"(["clip.mp4","notes\\script.mp4"])");
}

TEST_F(PageBridge, OnlyTheMakersSiteIsOpened) {
  opened_.clear();
  EXPECT_EQ(run("return await tovuHost.openUrl('https://quillmere.example/help')"), "null");
  for (auto url : {"https://evil.example/", "http://quillmere.example/",
                   "https://quillmere.example.evil.example/", "file:///etc/passwd"}) {
    EXPECT_EQ(run(std::string("return await tovuHost.openUrl('") + url + "')"),
              "threw: string refusing to open an address outside https://quillmere.example/*")
        << url;
  }
  EXPECT_EQ(opened_, std::vector<std::string>{"https://quillmere.example/help"});
}

TEST_F(PageBridge, ThePageCannotLeaveTheAppsOrigin) {
  const std::string start = webkit_web_view_get_uri(shell_->view);
  EXPECT_EQ(start, "tovu://app/index.html");
  EXPECT_EQ(run("return window.open('https://example.com/') === null"), "true");
  for (auto target :
       {"https://example.com/", "file:///etc/passwd", "tovu-media://localhost/x", "about:blank"}) {
    run(std::string("location.href = '") + target + "'; return 0");
    spin_until([] { return false; }, 300ms);
    EXPECT_EQ(webkit_web_view_get_uri(shell_->view), start) << target;
    EXPECT_EQ(run("return typeof tovuHost.invoke"), "\"function\"") << target;
  }
}

TEST_F(PageBridge, PageFilesCarryTheSecurityPolicy) {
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
  shell_->media.allow_folder(dir.path());
  struct Case {
    const char* name;
    std::vector<std::string> codecs;
  };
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
    const std::filesystem::path file = dir.path() / c.name;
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
    args.insert(args.end(), c.codecs.begin(), c.codecs.end());
    args.push_back(file.string());
    auto made = platform::run_process("ffmpeg", args);
    ASSERT_TRUE(made && made->exit_code == 0) << c.name;
    // Muted, as nothing may need a sound device; the clock still runs.
    EXPECT_EQ(run("const v = document.createElement('video');"
                  "v.muted = true; v.src = tovuHost.assetUrl(" +
                  json_compact(file.string()) +
                  ");"
                  "document.body.append(v);"
                  "try {"
                  "  await new Promise((ok, no) => {"
                  "    v.onloadedmetadata = ok; v.onerror = () => no('error ' + v.error.code);"
                  "  });"
                  "  await v.play();"
                  "  for (let i = 0; i < 100 && v.currentTime < 0.3; ++i)"
                  "    await new Promise((ok) => setTimeout(ok, 50));"
                  "  return v.currentTime >= 0.3 ? 'plays' : 'stuck at ' + v.currentTime;"
                  "} finally { v.remove(); }"),
              "\"plays\"")
        << c.name;
  }
}

}  // namespace
}  // namespace tovu::desktop::shell
