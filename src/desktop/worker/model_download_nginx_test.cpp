// Downloads from a real nginx on loopback, which answers Range requests with
// 206 and refused ranges with 416.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <memory>
#include <thread>

#include "common/json_writer.h"
#include "desktop/worker/download_test_support.h"
#include "desktop/worker/model_commands.h"
#include "desktop/worker/model_download.h"
#include "desktop/worker/resolve_resources.h"
#include "desktop/worker/sha256_file.h"
#include "pipeline/synth.h"
#include "testing/nginx_server.h"
#include "testing/read_file.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "tts/model/testing/test_model.h"

// Downloads from an actual nginx process and checks the files, the events and nginx's own access
// log, which shows the Range header, status and size of each answer. One fixture calls
// `run_model_download` directly and synchronously. The other derives from it, goes through the
// `download_models` command on a task runtime, and steers what counts as missing with environment
// variables. Interruptions come from a cancel or from killing a child process, and a following run
// must finish the file.
extern char** environ;

namespace tovu::desktop::worker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;

// Replaces an existing file and creates its folders. The temporary stream closes at the end of the
// statement, so the content is on disk when the function returns.
void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Fixture with a web root and a models folder under one temporary directory. Tests put files on
// the server with `serve` or `serve_onnx`, and `run` fetches them.
class NginxDownloadTest : public ::testing::Test {
 protected:
  // The comma expression in nginx's first argument creates the web root before the server is
  // constructed. The initializers rely on the members' declaration order: `tmp` first, then the
  // paths built from it, then `nginx`.
  NginxDownloadTest()
      : www(tmp.path() / "www"),
        local(tmp.path() / "local"),
        models(local / "models"),
        paths(local),
        nginx((fs::create_directories(tmp.path() / "www"), tmp.path() / "nginx"), www) {
    config.base = nginx.base_url();
    config.connect_timeout = 5s;
    config.stall_timeout = 10s;
  }
  // Checked here because a fatal assertion cannot be used in a constructor; when it fails, the
  // test body does not run.
  void SetUp() override { ASSERT_TRUE(nginx.running()) << nginx.error(); }

  // Puts `size` random bytes on the server under `key` and returns them.
  std::string serve(const std::string& key, size_t size, unsigned seed = 1) {
    std::string bytes = random_bytes(size, seed);
    write_file(www / key, bytes);
    return bytes;
  }
  // The same for a model file of the separation model's format.
  std::string serve_onnx(const std::string& key, size_t size, unsigned seed) {
    // Random bytes would be rejected by the format check made before a file is put in place, so
    // these must form a model that passes it.
    std::string bytes = onnx_model_bytes(size, seed);
    write_file(www / key, bytes);
    return bytes;
  }
  RecordedEvent run(std::vector<ModelFile> files) {
    recorder.clear();
    run_model_download(AppHandle{paths, recorder}, config, files, slot.try_start(), slot,
                       files_not_in_place(models, files));
    // `run_model_download` empties the slot whatever the outcome, so it must be free as soon as
    // the call returns.
    EXPECT_FALSE(slot.running());
    return check_download_events(recorder.events());
  }
  static std::string error_event(std::string_view message) {
    return json_compact(serialize_model_error(message));
  }

  // Declared first and so destroyed last: the folder is still there while nginx shuts down.
  testing::TempDir tmp;
  fs::path www, local, models;
  FixedAppPaths paths;
  testing::NginxServer nginx;
  DownloadConfig config;
  EventRecorder recorder;
  DownloadSlot slot;
};

TEST_F(NginxDownloadTest, FreshFilesArriveWholeAndInOrder) {
  // Not put on the server, so requesting it would end in a 404; the download succeeds because a
  // file already present is skipped.
  write_file(models / "present.bin", "kept");
  std::string one = serve("one.bin", 3 << 20, 1);
  std::string two = serve("two", 100000, 2);
  RecordedEvent last =
      run({{"present.bin", "present.bin", 1}, {"one.bin", "a/one.bin", 3}, {"two", "two", 1}});
  EXPECT_EQ(last, (RecordedEvent{"model:done", "{}"}));
  EXPECT_EQ(read_file(models / "a" / "one.bin"), one);
  EXPECT_EQ(read_file(models / "two"), two);
  EXPECT_EQ(read_file(models / "present.bin"), "kept");
  EXPECT_FALSE(fs::exists(models / "a" / "one.part"));
  auto events = recorder.events();
  // The index counts places in the whole list, skipped files included: "one.bin" is the first
  // fetched but has index 1 of 3. Position 1 is right after the opening brace.
  EXPECT_EQ(events.front().payload.find(R"("file":"one.bin","fileIndex":1,"fileCount":3)"), 1u)
      << events.front().payload;
  EXPECT_EQ(events[events.size() - 2].payload,
            R"({"file":"two","fileIndex":2,"fileCount":3,"received":100000,"total":100000})");
  // Comparing the whole log proves there was no request for "present.bin". Each line holds the
  // path, the status, the Range header ("-" for none) and the bytes sent; 3 MiB is 3145728.
  EXPECT_EQ(nginx.access_log(2), "/one.bin 200 \"-\" 3145728\n/two 200 \"-\" 100000\n");
}

TEST_F(NginxDownloadTest, PartialFilesResumeWithARangeAndEmptyOnesStartAfresh) {
  std::string big = serve("big.bin", 2 << 20, 3);
  std::string small = serve("small.dat", 5000, 4);
  // The partial file is 1 MiB and 7 bytes long, so the resume starts at an uneven offset, and
  // 2097152 - 1048583 leaves the 1048569 bytes seen in the log.
  write_file(models / "big.part", big.substr(0, 1048583));
  // An empty partial file has nothing to continue, so the log must show a request without a Range
  // header.
  write_file(models / "small.part", "");
  RecordedEvent last = run({{"big.bin", "big.bin", 2}, {"small.dat", "small.dat", 1}});
  EXPECT_EQ(last.name, "model:done");
  EXPECT_EQ(sha256_file_hex(models / "big.bin").value(), sha256_file_hex(www / "big.bin").value());
  EXPECT_EQ(read_file(models / "small.dat"), small);
  EXPECT_EQ(nginx.access_log(2),
            "/big.bin 206 \"bytes=1048583-\" 1048569\n/small.dat 200 \"-\" 5000\n");
  // The resumed file counts the bytes it already had.
  auto first = parse_json(recorder.events().front().payload);
  ASSERT_TRUE(first.ok());
  EXPECT_GE(json_uint(*first, "received"), 1048583u);
  // The total is the size of the whole file, not the 1048569 bytes the server still had to send.
  EXPECT_EQ(json_uint(*first, "total"), uint64_t{2} << 20);
}

// A partial file of the whole file's length is refused a range and is finished
// as it is; a longer one, also refused, can never be resumed and is fetched
// afresh.
TEST_F(NginxDownloadTest, RefusedRangesFinishACompletePartialFileAndRestartALongerOne) {
  std::string bytes = serve("whole.bin", 70000, 5);
  // The partial file already has all 70000 bytes, so the request starts just past the end and
  // nginx answers 416. No body is needed to finish the file.
  write_file(models / "whole.part", bytes);
  RecordedEvent last = run({{"whole.bin", "whole.bin", 1}});
  EXPECT_EQ(last.name, "model:done");
  EXPECT_EQ(read_file(models / "whole.bin"), bytes);
  EXPECT_FALSE(fs::exists(models / "whole.part"));
  EXPECT_EQ(recorder.events().front().payload,
            R"({"file":"whole.bin","fileIndex":0,"fileCount":1,"received":70000,"total":70000})");
  // Compares the path and status and leaves out the remaining fields of the line.
  EXPECT_EQ(nginx.access_log(1).substr(0, 15), "/whole.bin 416 ");

  std::string file = serve("file.bin", 300000, 9);
  // 400000 bytes against 300000 on the server: the refused range starts beyond the end, and the
  // surplus shows that the partial file cannot be a start of this one.
  write_file(models / "file.part", file + std::string(100000, 'x'));
  last = run({{"file.bin", "file.bin", 1}});
  EXPECT_EQ(last.name, "model:done");
  EXPECT_EQ(read_file(models / "file.bin"), file);
  std::string log = nginx.access_log(3);
  // The 416 must be followed by a second request without a Range. Both patterns begin with a line
  // break because the request for "whole.bin" stands before them in the log.
  EXPECT_NE(log.find("\n/file.bin 416 \"bytes=400000-\" "), std::string::npos) << log;
  EXPECT_TRUE(log.ends_with("\n/file.bin 200 \"-\" 300000\n")) << log;
}

TEST_F(NginxDownloadTest, NotFoundEndsTheDownloadWithItsText) {
  serve("later.bin", 10);
  // "later.bin" is on the server, so its absence afterwards shows that the first error ended the
  // list.
  RecordedEvent last = run({{"missing.bin", "missing.bin", 1}, {"later.bin", "later.bin", 1}});
  EXPECT_EQ(last.name, "model:error");
  EXPECT_EQ(last.payload, error_event("download failed: HTTP status client error (404 Not Found) "
                                      "for url (" +
                                      config.base + "/missing.bin)"));
  // The error is the single event: a file that is not found produces no progress.
  EXPECT_EQ(recorder.events().size(), 1u);
  EXPECT_FALSE(fs::exists(models / "missing.bin"));
  EXPECT_FALSE(fs::exists(models / "missing.part"));
  EXPECT_FALSE(fs::exists(models / "later.bin"));
}

TEST_F(NginxDownloadTest, ProgramsAreInstalledOnlyWithAMatchingKnownDigest) {
  std::string program = serve("orlith/ffmpeg", 50000, 6);
  std::string licence = serve("orlith/LICENSE-ffmpeg.txt", 300, 10);
  const ModelFile file{"orlith/ffmpeg", "ffmpeg/ffmpeg", 1};

  // Without a digest the program is left to the system's packages; the rest
  // of the list is still fetched.
  RecordedEvent last = run({{"orlith/LICENSE-ffmpeg.txt", "ffmpeg/LICENSE-ffmpeg.txt", 1}, file});
  EXPECT_EQ(last.payload, error_event("ffmpeg must be installed from the system's packages"));
  EXPECT_EQ(read_file(models / "ffmpeg" / "LICENSE-ffmpeg.txt"), licence);
  // The log holds the licence alone, so the program was not requested even though the server has
  // it.
  EXPECT_EQ(nginx.access_log(1), "/orlith/LICENSE-ffmpeg.txt 200 \"-\" 300\n");

  // Well formed at 64 hex digits but not the digest of the served program, so the file is fetched,
  // refused and deleted, partial file included.
  config.program_digests["orlith/ffmpeg"] = std::string(64, '0');
  last = run({file});
  EXPECT_EQ(last.payload,
            error_event("download failed: the SHA-256 digest of orlith/ffmpeg does not match"));
  EXPECT_FALSE(fs::exists(models / "ffmpeg" / "ffmpeg"));
  EXPECT_FALSE(fs::exists(models / "ffmpeg" / "ffmpeg.part"));

  // Taken from the file on the server, so the same download now passes.
  config.program_digests["orlith/ffmpeg"] = sha256_file_hex(www / "orlith" / "ffmpeg").value();
  last = run({file});
  EXPECT_EQ(last.name, "model:done");
  EXPECT_EQ(read_file(models / "ffmpeg" / "ffmpeg"), program);
  // Found before the system's ffmpeg, so it must run.
  EXPECT_EQ(fs::status(models / "ffmpeg" / "ffmpeg").permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                fs::perms::others_read | fs::perms::others_exec);
}

// Everything but the separation model is installed, so the commands list that
// one file, fetched from the slow part of the server.
class NginxCommandTest : public NginxDownloadTest {
 protected:
  // Points the variables at small placeholder files, so that just the separation model is left to
  // fetch.
  NginxCommandTest() {
    // The lambda hides the member of the same name, hence `this->set`; it saves converting each
    // path to a C string.
    auto set = [this](const char* name, const fs::path& value) { this->set(name, value.c_str()); };
    fs::path installed = tmp.path() / "installed";
    for (auto [name, file] : {std::pair{"TOVU_FFMPEG", "ffmpeg"},
                              {"TOVU_PARAKEET_DLL", "libparakeet.so"},
                              {"TOVU_PARAKEET_MODEL", "asr"},
                              {"TOVU_LLM_MODEL", "llm.gguf"}}) {
      write_file(installed / file, "x");
      set(name, installed / file);
    }
    fs::create_directories(installed / "engine");
    set("TOVU_LLM_DIR", installed / "engine");
    for (auto f : {"config.yaml", "tokenizer.model", "model.safetensors", "voice_alba.safetensors",
                   "voice_lola.safetensors"}) {
      write_file(installed / "tts" / "spanish_24l" / f, "x");
    }
    set("TOVU_TTS_ROOT", installed / "tts");
    set("TOVU_STEMS_MODEL", tmp.path() / "nowhere");
    set("LOCALAPPDATA", tmp.path() / "no-siblings");
    set("TOVU_NO_DEV", "");
    config.base = nginx.base_url() + "/slow";
    // `services` was constructed before this body ran, when the base address did not yet end in
    // "/slow", so it has to be given the changed configuration.
    services.config = config;
  }

  // Returns once the download has been started or refused; its outcome arrives later through the
  // recorder.
  Status<> download() { return download_models(AppHandle{paths, recorder}, services, "es"); }

  // The events of the download that runs, once its final event has arrived.
  RecordedEvent finished() {
    // Polls every 20 ms for about 20 seconds. On a timeout the test is marked as failed and an
    // empty event is returned, so the caller's comparison fails as well and does not hang.
    for (int i = 0; i < 1000; ++i) {
      auto events = recorder.events();
      if (!events.empty() &&
          (events.back().name == kModelDoneEvent || events.back().name == kModelErrorEvent)) {
        return check_download_events(events);
      }
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "the download did not end";
    return {};
  }
  void set(const char* name, const char* value) {
    // Held until the fixture is destroyed, so a variable stays set for the whole test and not just
    // for this call.
    env.push_back(std::make_unique<testing::ScopedEnv>(name, value));
  }

  std::vector<std::unique_ptr<testing::ScopedEnv>> env;
  int started = 0;
  // Declared after `env` and in the derived class, so it is destroyed before the variables, the
  // recorder and the slot that its tasks use.
  TaskRuntime runtime{2};
  DownloadServices services{slot, runtime, config, [this] { ++started; }};
};

TEST_F(NginxCommandTest, ACancelledDownloadResumesWhereItStopped) {
  const std::string model = serve_onnx("slow/htdemucs_fp16weights.onnx", 4 << 20, 7);
  const fs::path final_path = models / "htdemucs_fp16weights.onnx";
  const fs::path partial = models / "htdemucs_fp16weights.part";

  ASSERT_TRUE(download().ok());
  // The first download still holds the slot, so a second one is refused at once and must not
  // disturb it.
  auto second = download();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().chain_text(), "a download is already in progress");
  // Waiting for progress makes sure that some bytes have arrived, otherwise there might be nothing
  // to resume.
  ASSERT_TRUE(recorder.wait_for("model:progress", 10s));
  cancel_download(slot);
  ASSERT_TRUE(recorder.wait_for("model:error", 10s));
  RecordedEvent last = check_download_events(recorder.events());
  EXPECT_EQ(last.payload, R"({"message":"download cancelled"})");
  // This is no race, because the slot is emptied before "model:error" is sent.
  EXPECT_FALSE(slot.running());
  EXPECT_FALSE(fs::exists(final_path));
  // The length varies from run to run, so it is read here and used below to find the exact Range
  // header in the log.
  const uint64_t kept = fs::file_size(partial);
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, model.size());
  EXPECT_EQ(read_file(partial), model.substr(0, kept));

  recorder.clear();
  ASSERT_TRUE(download().ok());
  ASSERT_TRUE(recorder.wait_for("model:done", 20s));
  check_download_events(recorder.events());
  EXPECT_EQ(read_file(final_path), model);
  // Two downloads started; the refused call in between was not counted.
  EXPECT_EQ(started, 2);
  std::string log = nginx.access_log(2);
  std::string resumed = "\"bytes=" + std::to_string(kept) + "-\"";
  EXPECT_NE(log.find(" 206 " + resumed), std::string::npos) << log;

  // Nothing missing: only "model:done", also while another download holds the
  // slot, and no usage event.
  recorder.clear();
  CancelFlag other = slot.try_start();
  ASSERT_TRUE(download().ok());
  // Checked without waiting, so the event has to be sent before `download_models` returns.
  EXPECT_EQ(recorder.events(), (std::vector<RecordedEvent>{{"model:done", "{}"}}));
  EXPECT_EQ(started, 2);
  slot.finish();
  // A cancel with an empty slot must be harmless and must not make it look occupied.
  cancel_download(slot);
  EXPECT_FALSE(slot.running());
}

// The file on the server changed after the cancel: the resume asks for the
// rest of the version it holds, and gets the new version whole.
TEST_F(NginxCommandTest, AFileChangedOnTheServerSinceTheCancelArrivesWhole) {
  const fs::path served = www / "slow" / "htdemucs_fp16weights.onnx";
  serve_onnx("slow/htdemucs_fp16weights.onnx", 4 << 20, 13);
  const fs::path partial = models / "htdemucs_fp16weights.part";

  ASSERT_TRUE(download().ok());
  // At least 256 KiB must be on disk, so that the resume really asks for a range.
  ASSERT_TRUE(wait_for_file_size(partial, 256u << 10));
  cancel_download(slot);
  ASSERT_TRUE(recorder.wait_for("model:error", 10s));
  const uint64_t kept = fs::file_size(partial);
  ASSERT_LT(kept, uint64_t{4} << 20);

  // Asks for the same size with another seed, so the length gives no hint that the file changed.
  const std::string changed = serve_onnx("slow/htdemucs_fp16weights.onnx", 4 << 20, 14);
  // nginx derives ETag and Last-Modified from the modification time in whole seconds, together
  // with the size for the tag. Two writes within a second could look the same, so the time is
  // moved on by an hour.
  fs::last_write_time(served, fs::last_write_time(served) + std::chrono::hours(1));
  recorder.clear();
  ASSERT_TRUE(download().ok());
  EXPECT_EQ(finished().name, "model:done");
  EXPECT_EQ(read_file(models / "htdemucs_fp16weights.onnx"), changed);
  std::string log = nginx.access_log(2);
  // The request carried the Range, yet the answer is 200 with the full size: nginx ignored the
  // range because If-Range no longer matched.
  EXPECT_NE(
      log.find(" 200 \"bytes=" + std::to_string(kept) + "-\" " + std::to_string(changed.size())),
      std::string::npos)
      << log;
}

// A stray folder under the language's bare name, holding only a
// configuration, does not hide the complete folder the download fills.
TEST_F(NginxCommandTest, AStrayIncompleteLanguageFolderDoesNotHideTheDownloadedOne) {
  set("TOVU_TTS_ROOT", nullptr);
  write_file(models / "tts" / "spanish" / "config.yaml", "x");
  const std::string model = serve_onnx("slow/htdemucs_fp16weights.onnx", 1000, 11);
  // The download fills "tts/spanish_24l" from "tovu/spanish_24l" on the server, so the folder
  // there needs both Spanish voices; each call writes the model with one of them.
  for (const char* voice : {"alba", "lola"}) {
    tts::model::testing::TestModelOptions options;
    options.voice = voice;
    ASSERT_TRUE(
        tts::model::testing::write_test_model(www / "slow" / "tovu" / "spanish_24l", options));
  }

  ASSERT_TRUE(download().ok());
  EXPECT_EQ(finished(), (RecordedEvent{"model:done", "{}"}));
  EXPECT_EQ(read_file(models / "htdemucs_fp16weights.onnx"), model);
  EXPECT_EQ(read_file(models / "tts" / "spanish_24l" / "voice_lola.safetensors"),
            read_file(www / "slow" / "tovu" / "spanish_24l" / "voice_lola.safetensors"));
  // An empty list means that the lookup found the complete folder and did not stop at the stray
  // one.
  EXPECT_EQ(json_compact(missing_models(paths, "es").value()), "[]");
  auto check = resolve_resources(paths, "es");
  ASSERT_TRUE(check.ok() && check->paths);
  // The lookup used when speaking has to choose the same folder as the download.
  EXPECT_EQ(pipeline::tts_language_dir("es", check->paths->tts_root), "spanish_24l");
}

// ffmpeg comes from the system's packages: without it every other file still
// arrives, and the text says what to install; once it is installed nothing
// stands in the way.
TEST_F(NginxCommandTest, WithoutTheSystemsFfmpegTheOtherFilesArriveAndTheTextSaysSo) {
  // An empty folder that becomes the whole PATH, so no ffmpeg installed on the machine running the
  // test can be found. nginx was started earlier, by the base fixture.
  const fs::path bin = tmp.path() / "bin";
  fs::create_directories(bin);
  set("TOVU_FFMPEG", (tmp.path() / "nowhere").c_str());
  set("PATH", bin.c_str());
  const std::string model = serve_onnx("slow/htdemucs_fp16weights.onnx", 1000, 12);
  serve("slow/orlith/LICENSE-ffmpeg.txt", 100);
  // The program is on the server, so its absence from the log below shows a decision not to fetch
  // it and not a failed request.
  serve("slow/orlith/ffmpeg", 100);

  ASSERT_TRUE(download().ok());
  EXPECT_EQ(finished().payload,
            R"({"message":"ffmpeg must be installed from the system's packages"})");
  EXPECT_EQ(read_file(models / "htdemucs_fp16weights.onnx"), model);
  EXPECT_FALSE(fs::exists(models / "ffmpeg" / "ffmpeg"));
  EXPECT_EQ(nginx.access_log(2).find("/slow/orlith/ffmpeg "), std::string::npos);
  // The licence arrived; only the program is still missing.
  EXPECT_EQ(json_compact(missing_models(paths, "es").value()),
            R"([{"key":"orlith/ffmpeg","dest":"ffmpeg/ffmpeg","mb":1}])");

  write_file(bin / "ffmpeg", "#!/bin/sh\n");
  // The file needs the execute permission to be taken for an installed program.
  fs::permissions(bin / "ffmpeg", fs::perms::owner_all);
  EXPECT_EQ(json_compact(missing_models(paths, "es").value()), "[]");
  recorder.clear();
  ASSERT_TRUE(download().ok());
  EXPECT_EQ(recorder.events(), (std::vector<RecordedEvent>{{"model:done", "{}"}}));
}

// Runs the download in a child process, because SIGKILL leaves no chance to clean up: what the
// next run finds is just what had reached the disk.
TEST_F(NginxDownloadTest, AKilledDownloadLeavesAPartialFileTheNextRunFinishes) {
  const std::string model = serve("slow/model.bin", 4 << 20, 8);
  const fs::path partial = models / "model.part";
  std::vector<std::string> args{TOVU_DOWNLOAD_CHILD, local.string(), nginx.base_url() + "/slow",
                                "model.bin",         "model.bin",    "4"};
  std::vector<char*> argv;
  // The pointers refer into `args`, which therefore must not change until the child is spawned.
  // The array has to end with a null pointer.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // Passing `environ` gives the child the same environment as the test.
  ASSERT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  // Half a MiB of the 4 MiB must have arrived before the kill, so the child is stopped in the
  // middle of the transfer.
  EXPECT_TRUE(wait_for_file_size(partial, 512u << 10));
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Reaping the child first means that the partial file no longer grows when it is measured. The
  // status confirms that the child was killed and had not finished by itself.
  ASSERT_TRUE(WIFSIGNALED(status));
  const uint64_t kept = fs::file_size(partial);
  ASSERT_GE(kept, 512u << 10);
  ASSERT_LT(kept, model.size());
  EXPECT_FALSE(fs::exists(models / "model.bin"));

  config.base = nginx.base_url() + "/slow";
  RecordedEvent last = run({{"model.bin", "model.bin", 4}});
  EXPECT_EQ(last.name, "model:done");
  EXPECT_EQ(sha256_file_hex(models / "model.bin").value(),
            sha256_file_hex(www / "slow" / "model.bin").value());
  std::string log = nginx.access_log(2);
  // The Range must begin exactly at the length the killed process left, which shows that the bytes
  // were continued and not fetched again.
  EXPECT_NE(log.find("\"bytes=" + std::to_string(kept) + "-\""), std::string::npos) << log;
}

}  // namespace
}  // namespace tovu::desktop::worker
