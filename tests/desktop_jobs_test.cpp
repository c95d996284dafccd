// The desktop job worker over the real pipeline: real ffmpeg and speech
// recogniser, stand-ins for separation, translation and speech synthesis.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "common/json_value.h"
#include "common/json_writer.h"
#include "desktop/worker/event_recorder.h"
#include "desktop/worker/fixed_app_paths.h"
#include "desktop/worker/job_worker.h"
#include "desktop/worker/job_worker_slot.h"
#include "pipeline/ffmpeg.h"
#include "pipeline_fakes.h"
#include "platform/path_search.h"
#include "platform/process.h"
#include "tensor/safetensors.h"
#include "testing/read_file.h"
#include "testing/temp_dir.h"

namespace tovu::desktop::worker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;

// A short spoken clip under a test picture.
fs::path make_spoken_video(const fs::path& dir, const char* text) {
  fs::path speech = dir / "speech.wav", out = dir / "clip.mp4";
  // The speech is synthesised by the flite program, which must be on the path of the machine
  // running the tests.
  auto spoken = platform::run_process("flite", {"-voice", "slt", "-t", text, "-o", speech});
  EXPECT_TRUE(spoken && spoken->exit_code == 0);
  // The filter puts 700 ms of silence before the speech and 0.8 s after it. The test picture has
  // no end of its own, so -shortest is what stops the output when the padded sound ends.
  auto made =
      pipeline::run_ffmpeg("ffmpeg", {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10", "-i",
                                      speech.string(), "-af", "adelay=700|700,apad=pad_dur=0.8",
                                      "-shortest", "-c:v", "libx264", "-c:a", "aac", out.string()});
  EXPECT_TRUE(made) << made.error().chain_text();
  return out;
}

// Made once per program.
const fs::path& spoken_video() {
  // `dir` is declared before `video` because the clip is made inside it, and it has to stay for as
  // long as tests use the path.
  static testing::TempDir dir;
  static fs::path video = make_spoken_video(dir.path(), "Hello there. Thank you very much.");
  return video;
}

// Makes missing parent folders and replaces any earlier content with a single byte. The tests also
// use it to put a plain file where a folder is expected.
void touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "x";
}

// An installation whose every resource is found through the environment: the
// real ffmpeg and recogniser, placeholder model files, and a Spanish voice.
class DesktopJobs : public ::testing::Test {
 protected:
  DesktopJobs() : local(dir.path() / "local"), tts_root(dir.path() / "tts") {
    const fs::path lang = tts_root / "spanish_24l";
    for (auto f : {"config.yaml", "tokenizer.model", "model.safetensors", "voice_alba.safetensors"})
      touch(lang / f);
    // Unlike the one-byte placeholders around it, the "lola" voice is a real tensor file. The 32
    // floats are exactly what the shape 2 x 1 x 4 x 2 x 2 needs, so the two must be changed
    // together.
    std::vector<float> cache(2 * 1 * 4 * 2 * 2, 0.5f);
    auto voice =
        tensor::write_safetensors(lang / "voice_lola.safetensors",
                                  {{"layers.0/cache", *tensor::from_vector(cache, {2, 1, 4, 2, 2})},
                                   {"layers.0/offset", *tensor::from_vector<int64_t>({3}, {1})}});
    EXPECT_TRUE(voice);
    touch(dir.path() / "stems.onnx");
    touch(dir.path() / "llm.gguf");
    // Left empty on purpose of the queue test, which expects no GPU layers because this folder
    // holds no back end.
    fs::create_directories(dir.path() / "engine");
    set("TOVU_FFMPEG", platform::find_on_path("ffmpeg").value_or("ffmpeg"));
    set("TOVU_PARAKEET_DLL", TOVU_PARAKEET_LIB);
    set("TOVU_PARAKEET_MODEL", TOVU_SPEECH_MODEL_DIR);
    set("TOVU_STEMS_MODEL", dir.path() / "stems.onnx");
    set("TOVU_LLM_DIR", dir.path() / "engine");
    set("TOVU_LLM_MODEL", dir.path() / "llm.gguf");
    set("TOVU_TTS_ROOT", tts_root);
    set("LOCALAPPDATA", dir.path() / "no-siblings");
    set("TOVU_NO_DEV", "");
  }
  // The final 1 overwrites an existing value, and the change holds for the whole process, not just
  // one test. That is harmless between tests because the fixture is built anew for each one and
  // sets the variables to its own folders again.
  static void set(const char* name, const fs::path& value) { ::setenv(name, value.c_str(), 1); }

  // The path is worked out here and not asked of the worker, so the tests also fix where job
  // folders are placed.
  fs::path job_dir(uint64_t id) const { return local / "output" / ("job-" + std::to_string(id)); }

  // Members are initialised in the order they are declared, and the two paths below are built from
  // `dir`, so it must stay first.
  testing::TempDir dir;
  fs::path local, tts_root;
};

// Every clock reading is the same instant, so only stage ends pass the
// throttle and the progress events are exact.
const ClockFn kFrozenClock = [] { return MonotonicClock::time_point{}; };

std::string working() { return R"({"state":"working","message":null})"; }
std::string idle() { return R"({"state":"idle","message":null})"; }

// The progress events of a job that runs to its end, one for each stage in pipeline order. The
// payloads are written out as text, so key order and the form "1.0" are checked too.
std::vector<RecordedEvent> stage_ends(uint64_t id) {
  std::vector<RecordedEvent> out;
  for (auto stage : {"separate", "transcribe", "translate", "voice", "mix"}) {
    out.push_back({"job:progress",
                   "{\"id\":" + std::to_string(id) + ",\"stage\":\"" + stage + "\",\"frac\":1.0}"});
  }
  return out;
}

TEST_F(DesktopJobs, AQueueOfThreeJobsRunsInOrder) {
  const fs::path video = spoken_video();
  // The worker thread is detached and lives as long as the program, so what
  // it reaches does too.
  auto* paths = new FixedAppPaths(local);
  auto* events = new EventRecorder;
  auto* separation = new testing::FakeSeparation;
  auto* translation = new testing::FakeTranslation;
  auto* tts = new testing::FakeTts;
  auto* engines = new pipeline::Engines{*separation, *translation, *tts};
  JobWorkerContext context{AppHandle{*paths, *events}, *engines,
                           std::make_shared<SharedEngineStatus>(),
                           std::make_shared<std::atomic<uint64_t>>(3), kFrozenClock};

  // Job 3 is to be cancelled before it starts; jobs 1 and 2 run untouched.
  JobWorkerSlot slot;
  auto spawn = [&](JobReceiver r) { spawn_job_worker(context, std::move(r)); };
  // Only job 1 sets the last field, the GPU choice that the check on gpu_layers below is about.
  ASSERT_TRUE(slot.submit({video.string(), "es", "lola", 1, true}, spawn).ok());
  ASSERT_TRUE(
      slot.submit({(dir.path() / "missing.mp4").string(), "es", "lola", 2, false}, spawn).ok());
  ASSERT_TRUE(slot.submit({video.string(), "es", "lola", 3, false}, spawn).ok());
  // Each job sends two status events, working and idle, and idle is its last event. The sixth
  // therefore means that all three jobs have sent everything the comparison needs.
  ASSERT_TRUE(events->wait_for_count("engine:status", 6, 120s));

  std::vector<RecordedEvent> got = events->events();
  std::vector<RecordedEvent> want{{"job:start", R"({"id":1})"}, {"engine:status", working()}};
  for (auto& e : stage_ends(1)) want.push_back(e);
  ASSERT_GE(got.size(), want.size() + 2);
  // This payload is checked field by field later, so here it is copied from the place where it
  // must stand: index 7, after the start, the working status and five stage ends. The full
  // comparison then tests its position and event name, not its content.
  const std::string job1_result = got[want.size()].payload;
  want.push_back({"job:result", job1_result});
  want.push_back({"engine:status", idle()});
  want.push_back({"job:start", R"({"id":2})"});
  want.push_back({"engine:status", working()});
  ASSERT_GE(got.size(), want.size() + 1);
  // Index 11 this time. Job 2 has no progress events between working and its result, because its
  // input is missing and it fails before any stage ends.
  const std::string job2_result = got[want.size()].payload;
  want.push_back({"job:result", job2_result});
  want.push_back({"engine:status", idle()});
  // A job that was cancelled while it waited still sends its start and working events, then a
  // cancelled result with no progress between them.
  want.push_back({"job:start", R"({"id":3})"});
  want.push_back({"engine:status", working()});
  want.push_back(
      {"job:result", R"({"id":3,"ok":false,"cancelled":true,"result":null,"error":null})"});
  want.push_back({"engine:status", idle()});
  EXPECT_EQ(got, want);
  // The target held 3 from the start and is cleared once job 3 has been reported as cancelled.
  EXPECT_EQ(context.cancel_target->load(), 0u);
  EXPECT_EQ(context.status->get().state, "idle");

  // Job 1 finished: its files are in its folder and the payload describes them.
  auto result = parse_json(job1_result);
  ASSERT_TRUE(result.ok()) << job1_result;
  // Comparing the raw text at both ends fixes the order of the outer keys, which looking up parsed
  // fields would not.
  EXPECT_TRUE(job1_result.starts_with(R"({"id":1,"ok":true,"cancelled":false,"result":{)"));
  EXPECT_TRUE(job1_result.ends_with(R"(},"error":null})"));
  const JsonValue& out = *result->find("result");
  const fs::path folder = job_dir(1);
  EXPECT_EQ(*out.find("outPath"), JsonValue((folder / "clip_dubbed_es.mp4").string()));
  EXPECT_EQ(*out.find("suggestedName"), JsonValue("clip_dubbed_es.mp4"));
  // A subtitle entry is a pair: the full path in the job folder, then the bare file name.
  EXPECT_EQ(
      *out.find("srtOriginal"),
      JsonValue(JsonValue::Array{(folder / "clip.original.srt").string(), "clip.original.srt"}));
  EXPECT_EQ(*out.find("srtTranslated"),
            JsonValue(JsonValue::Array{(folder / "clip.es.srt").string(), "clip.es.srt"}));
  EXPECT_EQ(*out.find("outBytes"), JsonValue(fs::file_size(folder / "clip_dubbed_es.mp4")));
  // The two sentences of the clip are expected to come out of the recogniser as a single
  // utterance.
  EXPECT_EQ(*out.find("utterances"), JsonValue(1));
  EXPECT_EQ(*out.find("keptOriginal"), JsonValue(JsonValue::Array{}));
  // Zero because the frozen clock gives the same instant at the start and the end of the job.
  EXPECT_EQ(*out.find("elapsedMs"), JsonValue(0));
  EXPECT_EQ(read_file(folder / "clip.original.srt"),
            read_file(folder / "work" / "subs_original.srt"));
  EXPECT_NE(read_file(folder / "clip.es.srt").find("ES: hello there"), std::string::npos);
  // No GPU back end in the engine folder: the GPU choice was not used.
  EXPECT_EQ(translation->gpu_layers, 0);

  // Job 2 failed inside the pipeline; its folder stays as it was left.
  auto failed = parse_json(job2_result);
  ASSERT_TRUE(failed.ok());
  // The text after the prefix is ffmpeg's own message, its final newline included, so this check
  // depends on ffmpeg's wording.
  EXPECT_EQ(*failed->find("error"),
            JsonValue("ffmpeg failed: " + (dir.path() / "missing.mp4").string() +
                      ": No such file or directory\n"));
  EXPECT_EQ(*failed->find("cancelled"), JsonValue(false));
  EXPECT_TRUE(fs::is_directory(job_dir(2) / "work"));
  EXPECT_FALSE(fs::exists(job_dir(2) / "missing_dubbed_es.mp4"));
  // The work folder is there even for the job that was cancelled before it began.
  EXPECT_TRUE(fs::is_directory(job_dir(3) / "work"));
}

// Cancels the job as soon as its first progress event arrives.
class CancelOnProgress final : public EventSink {
 public:
  explicit CancelOnProgress(std::atomic<uint64_t>& target) : target_(target) {}
  void deliver(std::string_view event, const std::string& payload) override {
    // 9 is the id that the test below gives its job. The event is still passed on to the recorder,
    // so the report that sets off the cancel remains in the list.
    if (event == "job:progress" && target_.load() == 0) target_ = 9;
    recorder.deliver(event, payload);
  }
  EventRecorder recorder;

 private:
  std::atomic<uint64_t>& target_;
};

TEST_F(DesktopJobs, TheRunningJobStopsAtItsNextProgressReport) {
  const fs::path video = spoken_video();
  FixedAppPaths paths(local);
  // The sink and the worker context share this one value, which is how an event can cancel the job
  // that sent it. Zero means that no job is to be cancelled.
  auto cancel_target = std::make_shared<std::atomic<uint64_t>>(0);
  CancelOnProgress events(*cancel_target);
  testing::FakeSeparation separation;
  testing::FakeTranslation translation;
  testing::FakeTts tts;
  pipeline::Engines engines{separation, translation, tts};
  JobWorkerContext context{AppHandle{paths, events}, engines,
                           std::make_shared<SharedEngineStatus>(), cancel_target, kFrozenClock};
  // run_job() works through the whole job before it returns, so the fakes can live on the stack
  // here and the events can be read without waiting.
  run_job(context, {video.string(), "es", "lola", 9, false});
  EXPECT_EQ(
      events.recorder.events(),
      (std::vector<RecordedEvent>{
          {"job:start", R"({"id":9})"},
          {"engine:status", working()},
          {"job:progress", R"({"id":9,"stage":"separate","frac":1.0})"},
          {"job:result", R"({"id":9,"ok":false,"cancelled":true,"result":null,"error":null})"},
          {"engine:status", idle()}}));
  EXPECT_EQ(cancel_target->load(), 0u);
  // No calls, although audio.wav exists: the run stopped after the sound was extracted and before
  // the separation engine was used.
  EXPECT_EQ(separation.calls, 0);
  EXPECT_TRUE(fs::exists(job_dir(9) / "work" / "audio.wav"));
}

// Job numbers start again at 1 in every session; the folder of job 1 of an
// earlier session must not lend its work files to the next job 1.
TEST_F(DesktopJobs, AJobFolderLeftByAnEarlierSessionIsNotReused) {
  testing::TempDir other_dir;
  const fs::path other = make_spoken_video(other_dir.path(), "Good morning. See you tomorrow.");
  std::string subtitles[2];
  const fs::path inputs[2] = {spoken_video(), other};
  // A new session is played by building each object again while `local` stays, so the second round
  // finds the job-1 folder of the first.
  for (int session = 0; session < 2; ++session) {
    FixedAppPaths paths(local);
    EventRecorder events;
    testing::FakeSeparation separation;
    testing::FakeTranslation translation;
    testing::FakeTts tts;
    pipeline::Engines engines{separation, translation, tts};
    JobWorkerContext context{AppHandle{paths, events}, engines,
                             std::make_shared<SharedEngineStatus>(),
                             std::make_shared<std::atomic<uint64_t>>(0), kFrozenClock};
    run_job(context, {inputs[session].string(), "es", "lola", 1, false});
    const auto got = events.events();
    // The result is the event before the last, because the idle status follows it; the count is
    // checked so that the index below is valid.
    ASSERT_GE(got.size(), 2u);
    ASSERT_TRUE(got[got.size() - 2].payload.starts_with(R"({"id":1,"ok":true,)"))
        << got[got.size() - 2].payload;
    // The fake is new in each round, so a count of 1 in the second shows that separation ran again
    // and did not take the stems left by the first.
    EXPECT_EQ(separation.calls, 1);
    // Read inside the loop because the next round uses the same job folder.
    subtitles[session] = read_file(job_dir(1) / "clip.original.srt");
  }
  // The two clips say different things, so equal subtitles would mean that the earlier transcript
  // was used again.
  EXPECT_NE(subtitles[1], subtitles[0]);
}

// Stops the run with the error it is given, as an engine that stopped would.
class StoppingSeparation final : public pipeline::StemSeparation {
 public:
  Result<bool> separate(const fs::path&, const fs::path&, pipeline::ProgressFn&,
                        pipeline::StemSink&) override {
    return error;
  }
  Error error;
};

// Only a run whose own outermost message is "cancelled" counts as cancelled,
// and then the cancel target is cleared only if it still names this job.
TEST_F(DesktopJobs, OnlyARunThatStoppedItselfIsCancelled) {
  // In the first row "cancelled" is only the inner message, so the job is reported as failed with
  // the whole chain as its error. In the second row job 7 stops while the target names job 9; the
  // 9 must survive, or the cancel meant for that other job would be lost.
  const struct {
    const char* name;
    Error error;
    uint64_t target_before;
    std::string result;
    uint64_t target_after;
  } rows[] = {
      {"a context over a stop", error_with_context("separating", error_from_message("cancelled")),
       0, R"({"id":7,"ok":false,"cancelled":false,"result":null,"error":"separating: cancelled"})",
       0},
      {"a stop while another job is to be cancelled", error_from_message("cancelled"), 9,
       R"({"id":7,"ok":false,"cancelled":true,"result":null,"error":null})", 9},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FixedAppPaths paths(local);
    EventRecorder events;
    StoppingSeparation separation;
    // Set before the run, since separate() does nothing but return this error.
    separation.error = row.error;
    testing::FakeTranslation translation;
    testing::FakeTts tts;
    pipeline::Engines engines{separation, translation, tts};
    JobWorkerContext context{
        AppHandle{paths, events}, engines, std::make_shared<SharedEngineStatus>(),
        std::make_shared<std::atomic<uint64_t>>(row.target_before), kFrozenClock};
    run_job(context, {spoken_video().string(), "es", "lola", 7, false});
    auto got = events.events();
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[got.size() - 2], (RecordedEvent{"job:result", row.result}));
    EXPECT_EQ(context.cancel_target->load(), row.target_after);
  }
}

TEST_F(DesktopJobs, FailuresBeforeTheRunNameTheirCause) {
  struct Row {
    const char* name;
    std::function<void(DesktopJobs&)> setup;
    JobRequest request;
    std::string error;
    // Whether the job's folder exists afterwards. It is false in each row, because these failures
    // come before the folder is made or, in the last row, from making it.
    bool job_folder;
  };
  const fs::path lang = tts_root / "spanish_24l";
  // The folder voice_x is made so that "voice_x/../voice_lola.safetensors" leads to the real voice
  // file; the refusal must therefore come from the name, not from a file that is absent. In the
  // last row a plain file named "output" stands where the parent of the job folders belongs, which
  // gives the system's error 20.
  const std::vector<Row> rows{
      {"unknown language",
       [](auto&) {},
       {"a.mp4", "xx", "lola", 1, false},
       "unsupported language: xx",
       false},
      {"a model file missing",
       [](auto&) { set("TOVU_LLM_MODEL", "/nowhere"); },
       {"a.mp4", "es", "lola", 2, false},
       "NO_MODEL",
       false},
      {"voice not installed",
       [](auto&) {},
       {"a.mp4", "es", "nobody", 3, false},
       "voice 'nobody' is not installed for this language",
       false},
      {"a folder named like the voice file",
       [&](auto&) { fs::create_directories(lang / "voice_dir.safetensors"); },
       {"a.mp4", "es", "dir", 4, false},
       "voice 'dir' is not installed for this language",
       false},
      {"a voice name that leaves the language folder",
       [&](auto&) { fs::create_directories(lang / "voice_x"); },
       {"a.mp4", "es", "x/../voice_lola", 5, false},
       "voice 'x/../voice_lola' is not installed for this language",
       false},
      {"the job folder cannot be made",
       [&](auto&) { touch(local / "output"); },
       {"a.mp4", "es", "lola", 6, false},
       "Not a directory (os error 20)",
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Undoes what an earlier row changed under `local` and in the environment, and so has to come
    // before this row's setup. The additions to the language folder stay, but later rows do not
    // use those names.
    fs::remove_all(local);
    set("TOVU_LLM_MODEL", dir.path() / "llm.gguf");
    row.setup(*this);
    FixedAppPaths paths(local);
    EventRecorder events;
    testing::FakeSeparation separation;
    testing::FakeTranslation translation;
    testing::FakeTts tts;
    pipeline::Engines engines{separation, translation, tts};
    JobWorkerContext context{AppHandle{paths, events}, engines,
                             std::make_shared<SharedEngineStatus>(),
                             std::make_shared<std::atomic<uint64_t>>(0), kFrozenClock};
    // No a.mp4 is ever made. The expected errors do not mention it, since each row fails before
    // the input is read.
    run_job(context, row.request);
    std::string id = std::to_string(row.request.id);
    std::string error;
    // append_json_string() adds the quotes as well as any escapes, so the payload below puts none
    // around the error.
    append_json_string(error, row.error);
    EXPECT_EQ(
        events.events(),
        (std::vector<RecordedEvent>{
            {"job:start", "{\"id\":" + id + "}"},
            {"engine:status", working()},
            {"job:result",
             "{\"id\":" + id +
                 ",\"ok\":false,\"cancelled\":false,\"result\":null,\"error\":" + error + "}"},
            {"engine:status", idle()}}));
    // When "output" is a plain file, exists() gives false for a path below it and does not throw.
    EXPECT_EQ(fs::exists(job_dir(row.request.id)), row.job_folder);
  }
}

}  // namespace
}  // namespace tovu::desktop::worker
