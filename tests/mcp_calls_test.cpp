// The console server's tool on awkward inputs, concurrent calls and a killed
// server: the built program over real pipes, dubbing with the real engines and
// tiny generated models.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json_value.h"
#include "common/json_writer.h"
#include "platform/process.h"
#include "server_process.h"
#include "testing/read_file.h"
#include "testing/temp_dir.h"

namespace tovu {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Env = std::map<std::string, std::optional<std::string>>;
using testing::ServerProcess;

const fs::path kProgram = TOVU_MCP_PROGRAM;

void run(const std::string& program, const std::vector<std::string>& args) {
  auto ran = platform::run_process(program, args);
  ASSERT_TRUE(ran) << program;
  ASSERT_EQ(ran->exit_code, 0) << program << ": " << ran->standard_error;
}

// Models, a spoken clip as a video, as an .mp4 with sound alone and as videos
// with two sound tracks, and a video without sound, made once for the test
// program.
struct Material {
  testing::TempDir dir;
  fs::path video, sound_only, no_sound, speech_second, speech_first;
  Env env;

  Material() {
    const fs::path d = dir.path();
    run("flite", {"-voice", "slt", "-t", "Hello there. Thank you very much.", "-o",
                  (d / "raw.wav").string()});
    const std::vector<std::string> ffmpeg = {"-v", "error", "-y"};
    auto with = [&](std::vector<std::string> args) {
      args.insert(args.begin(), ffmpeg.begin(), ffmpeg.end());
      return args;
    };
    run("ffmpeg", with({"-i", (d / "raw.wav").string(), "-af", "adelay=700|700,apad=pad_dur=0.8",
                        (d / "speech.wav").string()}));
    video = d / "clip.mp4";
    run("ffmpeg",
        with({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10", "-i", (d / "speech.wav").string(),
              "-shortest", "-c:v", "libx264", "-c:a", "aac", video.string()}));
    sound_only = d / "sound.mp4";
    run("ffmpeg", with({"-i", (d / "speech.wav").string(), "-c:a", "aac", sound_only.string()}));
    no_sound = d / "silent.mp4";
    run("ffmpeg", with({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=2", "-c:v",
                        "libx264", no_sound.string()}));
    // Two sound tracks, the first the default: silence in French, speech in
    // English, and the other way round.
    auto two_tracks = [&](const fs::path& out, bool speech_first) {
      const std::string silence = "anullsrc=r=44100:cl=stereo";
      std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10"};
      for (bool speech : {speech_first, !speech_first}) {
        if (speech) {
          args.insert(args.end(), {"-i", (d / "speech.wav").string()});
        } else {
          args.insert(args.end(), {"-f", "lavfi", "-i", silence});
        }
      }
      const std::string first = speech_first ? "eng" : "fre", second = speech_first ? "fre" : "eng";
      args.insert(args.end(), {"-map",
                               "0:v",
                               "-map",
                               "1:a",
                               "-map",
                               "2:a",
                               "-shortest",
                               "-c:v",
                               "libx264",
                               "-c:a",
                               "aac",
                               "-metadata:s:a:0",
                               "language=" + first,
                               "-metadata:s:a:1",
                               "language=" + second,
                               "-metadata:s:a:1",
                               "title=Other",
                               "-disposition:a:0",
                               "default",
                               "-disposition:a:1",
                               "0",
                               out.string()});
      run("ffmpeg", with(args));
    };
    speech_second = d / "speech_second.mkv";
    two_tracks(speech_second, false);
    speech_first = d / "speech_first.mkv";
    two_tracks(speech_first, true);
    run(TOVU_WRITE_ANSWER_MODEL, {(d / "answer.gguf").string(), " Hola"});
    run(TOVU_MAKE_TEST_MODEL, {(d / "tts" / "spanish").string(), "--size", "tiny"});
    fs::create_directories(d / "local");
    env = {{"TOVU_PARAKEET_DLL", TOVU_PARAKEET_LIB},
           {"TOVU_PARAKEET_MODEL", TOVU_SPEECH_MODEL_DIR},
           {"TOVU_STEMS_MODEL", TOVU_STEMS_TEST_MODEL},
           {"TOVU_LLM_DIR", TOVU_LLAMA_DIR},
           {"TOVU_LLM_MODEL", (d / "answer.gguf").string()},
           {"TOVU_TTS_ROOT", (d / "tts").string()},
           {"TOVU_FFMPEG", std::nullopt},
           {"LLM_RS_THREADS", "1"},
           {"LOCALAPPDATA", (d / "local").string()}};
  }
};

const Material& material() {
  static const Material m;
  return m;
}

struct Answer {
  bool is_error = false;
  std::string text;
};

std::string tool_call(const JsonValue::Object& arguments) {
  static int id = 0;
  JsonValue::Object params{{"name", "tovu_video"}, {"arguments", arguments}};
  return json_compact(JsonValue(JsonValue::Object{
             {"id", ++id}, {"jsonrpc", "2.0"}, {"method", "tools/call"}, {"params", params}})) +
         "\n";
}

// The tool's answer to the next reply line, or none when no reply came in time.
std::optional<Answer> read_answer(ServerProcess& server, std::chrono::milliseconds timeout) {
  std::optional<std::string> line = server.read_line(timeout);
  if (!line) return std::nullopt;
  auto reply = parse_json(*line);
  const JsonValue* result = reply ? reply->find("result") : nullptr;
  const JsonValue* content = result ? result->find("content") : nullptr;
  if (!content || !content->as_array() || content->as_array()->empty()) {
    ADD_FAILURE() << "not a tool result: " << *line;
    return std::nullopt;
  }
  const JsonValue* text = content->as_array()->front().find("text");
  const JsonValue* is_error = result->find("isError");
  return Answer{is_error && *is_error == JsonValue(true),
                text && text->as_string() ? *text->as_string() : ""};
}

std::optional<Answer> call(ServerProcess& server, const JsonValue::Object& arguments,
                           std::chrono::milliseconds timeout = 300s) {
  server.write(tool_call(arguments));
  return read_answer(server, timeout);
}

bool eventually(const std::function<bool()>& condition) {
  for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(20ms)) {
    if (condition()) return true;
  }
  return condition();
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// A stand-in for ffmpeg: a shell script that runs `before` and then ffmpeg
// itself with the same arguments.
fs::path ffmpeg_script(const fs::path& dir, const std::string& before) {
  const fs::path script = dir / "ffmpeg";
  std::ofstream(script) << "#!/bin/sh\n" << before << "\nexec ffmpeg \"$@\"\n";
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

// Each test dubs in a folder of its own, with a temporary folder of its own
// (shared by the servers it starts).
class McpCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(run_dir());
    fs::permissions(run_dir(), fs::perms::owner_all);
    fs::create_directories(in_dir());
  }

  fs::path run_dir() const { return tmp.path() / "run"; }
  fs::path in_dir() const { return tmp.path() / "in"; }

  std::unique_ptr<ServerProcess> start(const Env& extra = {}) {
    Env env = material().env;
    env["XDG_RUNTIME_DIR"] = run_dir().string();
    for (const auto& [name, value] : extra) env[name] = value;
    return std::make_unique<ServerProcess>(kProgram, env);
  }

  fs::path input_copy(const fs::path& from, const std::string& name) {
    fs::copy_file(from, in_dir() / name);
    return in_dir() / name;
  }

  // A successful call for "talk.mp4" that left its three files and nothing else.
  void expect_talk_dubbed(const std::optional<Answer>& answer) {
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->is_error) << answer->text;
    EXPECT_EQ(names_in(in_dir()),
              (std::vector<std::string>{"talk.es.srt", "talk.mp4", "talk.original.srt",
                                        "talk_dubbed_es.mp4"}));
  }

  testing::TempDir tmp;
};

// Anything but a regular file is refused at once, as is a path that the
// system would cut at a NUL; the server goes on answering.
TEST_F(McpCalls, InputsThatAreNoRegularFilesAreNotFound) {
  const fs::path fifo = in_dir() / "talk.mp4";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path socket_path = in_dir() / "talk.mkv";
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string cut_at_nul = material().video.string() + std::string("\0.mkv", 5);

  auto server = start();
  for (const std::string& path : {fifo.string(), socket_path.string(), std::string("/dev/null"),
                                  std::string("/dev/zero"), cut_at_nul}) {
    auto answer = call(*server, {{"path", path}, {"to", "es"}}, 30s);
    ASSERT_TRUE(answer) << path << " got no answer";
    EXPECT_TRUE(answer->is_error);
    EXPECT_EQ(answer->text, "file not found: " + path);
  }
  server->write("{\"id\":\"p\",\"method\":\"ping\"}\n");
  EXPECT_EQ(server->read_line(30s), "{\"id\":\"p\",\"jsonrpc\":\"2.0\",\"result\":{}}\n");
  EXPECT_TRUE(fs::is_empty(run_dir()));
  ::close(sock);
}

// The progress lines a server wrote: none means no stage of a run began.
size_t progress_lines(const std::string& error_output) {
  size_t lines = 0;
  for (size_t at = error_output.find("[tovu-mcp] "); at != std::string::npos;
       at = error_output.find("[tovu-mcp] ", at + 1))
    ++lines;
  return lines;
}

// Outputs that could not be written, or would be the input, and inputs that
// cannot be dubbed are refused at once, before any stage runs, with a text
// that names the path: the input's bytes stay as they were and nothing is
// left in the runtime folder or beside the input.
TEST_F(McpCalls, WhatCannotSucceedIsRefusedBeforeAnyWork) {
  const fs::path talk = input_copy(material().video, "talk.mp4");
  const std::string original = testing::read_file(talk);
  const fs::path in = in_dir();
  fs::create_hard_link(talk, in / "link.mp4");
  fs::create_symlink(talk, in / "sym.mp4");
  fs::create_directory(in / "folder.mp4");
  fs::create_directory(in / "sub");
  fs::create_symlink(talk, in / "sub" / "talk.es.srt");
  const fs::path silent = input_copy(material().no_sound, "silent.mp4");
  std::ofstream(in / "text.mp4") << "not a video\n";
  std::ofstream(in / "empty.mp4") << "";
  const std::string with_nul = (in / "x").string() + std::string("\0.mp4", 5);
  const std::string long_name = (in / (std::string(300, 'x') + ".mp4")).string();
  const std::string unreadable = "the input is not a video or sound file that can be read: ";
  const std::string try_mkv = "; choose an output_path ending in .mkv";
  auto the_input = [](const std::string& output) {
    return "the output is the input file itself, and writing it would destroy the original: " +
           output;
  };
  struct Case {
    fs::path input;
    std::optional<std::string> output_path;
    std::string text;
  };
  const Case cases[] = {
      {talk, talk.string(), the_input(talk.string())},
      {talk, (in / "." / "talk.mp4").string(), the_input((in / "." / "talk.mp4").string())},
      {talk, (in / ".." / "in" / "talk.mp4").string(),
       the_input((in / ".." / "in" / "talk.mp4").string())},
      {talk, (in / "link.mp4").string(), the_input((in / "link.mp4").string())},
      {talk, (in / "sym.mp4").string(), the_input((in / "sym.mp4").string())},
      {talk, (in / "sub" / "x.mp4").string(),
       "a subtitle file would be written over the input file: " +
           (in / "sub" / "talk.es.srt").string() + "; choose an output_path in another folder"},
      {talk, (in / "talk.es.srt").string(),
       "the output would be overwritten by a subtitle file of the same name: " +
           (in / "talk.es.srt").string()},
      {talk, (in / "folder.mp4").string(),
       "the output is a folder, not a file: " + (in / "folder.mp4").string()},
      {talk, (in / "new.mp4/").string(),
       "the output is a folder, not a file: " + (in / "new.mp4/").string()},
      {talk, long_name,
       "the output's file name is too long for its file system (304 bytes, at most 255): " +
           long_name},
      {talk, (in / "out").string(),
       "the output has no file extension to choose its format by: " + (in / "out").string() +
           "; end output_path in .mp4"},
      {talk, (in / "out.xyz").string(),
       "no output format is known by the extension .xyz: " + (in / "out.xyz").string() + try_mkv},
      {talk, (in / "out.webm").string(),
       "a .webm file cannot carry this input's h264 video without re-encoding it, and the video "
       "is copied as it is: " +
           (in / "out.webm").string() + try_mkv},
      {talk, (in / "missing" / "out.mp4").string(),
       "output folder not found: " + (in / "missing").string()},
      {talk, talk.string() + "/out.mp4", "output folder not found: " + talk.string()},
      {talk, "/proc/sys/out.mp4", "output folder is not writable: /proc/sys"},
      {talk, with_nul, "output_path cannot hold a NUL character: " + with_nul},
      {silent, std::nullopt, "the input has no sound track: " + silent.string()},
      {in / "text.mp4", std::nullopt,
       unreadable + (in / "text.mp4").string() + " (Invalid data found when processing input)"},
      {in / "empty.mp4", std::nullopt,
       unreadable + (in / "empty.mp4").string() + " (Invalid data found when processing input)"},
  };
  const std::vector<std::string> files = names_in(in);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    JsonValue::Object args{{"path", c.input.string()}, {"to", "es"}};
    if (c.output_path) args.emplace_back("output_path", *c.output_path);
    auto server = start();
    auto answer = call(*server, args, 30s);
    ASSERT_TRUE(answer) << "no answer in time";
    EXPECT_TRUE(answer->is_error);
    EXPECT_EQ(answer->text, c.text);
    EXPECT_EQ(server->finish(), 0);
    EXPECT_EQ(progress_lines(server->error_output()), 0u) << server->error_output();
    EXPECT_TRUE(testing::read_file(talk) == original) << "the input was changed";
    EXPECT_EQ(names_in(in), files);
    EXPECT_TRUE(fs::is_empty(run_dir())) << names_in(run_dir()).front();
  }
}

// A name near the file-name limit (254 bytes, 250 of them the stem) is dubbed:
// the names made from it are cut short at a character boundary.
TEST_F(McpCalls, ALongFileNameIsDubbed) {
  std::string stem = "xx", cut = "xx";
  for (int i = 0; i < 124; ++i) stem += "\xC3\xA9";
  for (int i = 0; i < 119; ++i) cut += "\xC3\xA9";  // 240 bytes: 241 would split a character
  const fs::path input = input_copy(material().video, stem + ".mp4");
  auto server = start();
  auto answer = call(*server, {{"path", input.string()}, {"to", "es"}});
  ASSERT_TRUE(answer);
  ASSERT_FALSE(answer->is_error) << answer->text;
  const fs::path output = in_dir() / (cut + "_dubbed_es.mp4");
  EXPECT_TRUE(answer->text.find("Wrote:\n" + output.string() + "\n") != std::string::npos)
      << answer->text;
  EXPECT_EQ(names_in(in_dir()), (std::vector<std::string>{cut + ".es.srt", cut + ".original.srt",
                                                          cut + "_dubbed_es.mp4", stem + ".mp4"}));
  EXPECT_TRUE(fs::is_empty(run_dir()));
}

TEST_F(McpCalls, AnMp4WithSoundAloneGivesAnMp4WithSoundAlone) {
  const fs::path input = input_copy(material().sound_only, "talk.mp4");
  auto server = start();
  auto answer = call(*server, {{"path", input.string()}, {"to", "es"}});
  ASSERT_TRUE(answer);
  ASSERT_FALSE(answer->is_error) << answer->text;
  auto streams = platform::run_process(
      "ffprobe", {"-v", "error", "-show_entries", "stream=codec_type,codec_name", "-of", "csv=p=0",
                  (in_dir() / "talk_dubbed_es.mp4").string()});
  ASSERT_TRUE(streams);
  EXPECT_EQ(streams->standard_output, "aac,audio\n");
}

// Two assistants, each with a server of its own, ask for the same file: the
// second is told plainly that the file is being dubbed, and nothing of the
// first call's work folder is taken from under it.
TEST_F(McpCalls, TwoServersNeverDubOneFileInOneWorkFolderAtOnce) {
  const fs::path input = input_copy(material().video, "talk.mp4");
  const fs::path started = tmp.path() / "started", go = tmp.path() / "go";
  // The first server's ffmpeg waits when it extracts the sound, holding that
  // call in Demux.
  const fs::path held = ffmpeg_script(
      tmp.path(), "case \"$*\" in *\" -ar 44100 \"*) touch '" + started.string() +
                      "'; while [ ! -e '" + go.string() + "' ]; do sleep 0.05; done;; esac");
  auto first = start({{"TOVU_FFMPEG", held.string()}});
  auto second = start();
  const JsonValue::Object args{{"path", input.string()}, {"to", "es"}};

  first->write(tool_call(args));
  ASSERT_TRUE(eventually([&] { return fs::exists(started); }));
  auto refused = call(*second, args, 60s);
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->is_error);
  EXPECT_EQ(refused->text, "another call is already dubbing " + input.string() +
                               " into Spanish; try again when it has finished");

  std::ofstream(go) << "";
  auto done = read_answer(*first, 300s);
  ASSERT_TRUE(done);
  EXPECT_FALSE(done->is_error) << done->text;
  // Once the first call has finished, the file can be dubbed again.
  expect_talk_dubbed(call(*second, args));
  EXPECT_TRUE(fs::is_empty(run_dir()));
}

// The state of a process: its /proc entry's third field; none when it is gone.
std::optional<char> process_state(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  const size_t end_of_name = line.rfind(')');
  if (end_of_name == std::string::npos || end_of_name + 2 >= line.size()) return std::nullopt;
  return line[end_of_name + 2];
}

// A server killed while it writes the output: the ffmpeg it started ends with
// it, and the next call for the same input removes the unfinished output file
// that the killed call left beside the real one.
TEST_F(McpCalls, AKilledServerLeavesNoChildAndTheNextCallClearsItsUnfinishedOutput) {
  const fs::path input = input_copy(material().video, "talk.mp4");
  const fs::path pid_file = tmp.path() / "remux.pid";
  // Only the final run (the one that maps streams, and not the trial of the
  // output's format, which maps silence) hangs.
  const fs::path hanging =
      ffmpeg_script(tmp.path(), "case \"$*\" in *anullsrc*) ;; *-map*) echo $$ > '" +
                                    pid_file.string() + ".part'; mv '" + pid_file.string() +
                                    ".part' '" + pid_file.string() + "'; exec sleep 600;; esac");
  const JsonValue::Object args{{"path", input.string()}, {"to", "es"}};
  {
    auto server = start({{"TOVU_FFMPEG", hanging.string()}});
    server->write(tool_call(args));
    ASSERT_TRUE(eventually([&] { return fs::exists(pid_file); }));
  }  // killed here
  const std::string remux_pid = testing::read_file(pid_file);
  EXPECT_TRUE(eventually([&] {
    const std::optional<char> state = process_state(remux_pid.substr(0, remux_pid.find('\n')));
    return !state || *state == 'Z';
  })) << "ffmpeg outlived the server";
  std::vector<std::string> left = names_in(in_dir());
  ASSERT_EQ(left.size(), 2u);
  EXPECT_TRUE(left[1].starts_with("talk_dubbed_es.") && left[1].ends_with(".part.mp4")) << left[1];
  // The killed call's work folder stays for the next to resume from; no lock
  // file outlives the call.
  const std::vector<std::string> work = names_in(run_dir());
  ASSERT_EQ(work.size(), 1u);
  EXPECT_TRUE(work[0].starts_with("quillmere-tovu-mcp-talk-es-")) << work[0];
  EXPECT_FALSE(work[0].ends_with(".lock")) << work[0];

  auto server = start();
  expect_talk_dubbed(call(*server, args));
  EXPECT_TRUE(fs::is_empty(run_dir())) << names_in(run_dir()).front();
}

// Only the input's default sound track is dubbed, and the answer says so
// when there are others: a failure names the track searched, a success the
// track dubbed and that the others are not in the output. A failure after the
// sound was taken leaves its work folder for a retry, and no lock file.
TEST_F(McpCalls, AnInputWithSeveralSoundTracksIsToldWhichWasDubbed) {
  struct Case {
    fs::path from;
    bool is_error;
    std::string text;  // the whole answer for an error, else its last line
  };
  const Case cases[] = {
      {material().speech_second, true,
       "no speech found in the input: only its sound track 1 (fre) of 2 was searched"},
      {material().speech_first, false,
       "Note: the input has 2 sound tracks: sound track 1 (eng) was dubbed, and the other is not "
       "in the output."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from.filename());
    for (const auto& entry : fs::directory_iterator(run_dir())) fs::remove_all(entry.path());
    const fs::path input = input_copy(c.from, c.from.filename());
    const std::string original = testing::read_file(input);
    auto server = start();
    auto answer = call(*server, {{"path", input.string()}, {"to", "es"}});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->is_error, c.is_error);
    EXPECT_TRUE(testing::read_file(input) == original) << "the input was changed";
    if (c.is_error) {
      EXPECT_EQ(answer->text, c.text);
      const std::vector<std::string> left = names_in(run_dir());
      ASSERT_EQ(left.size(), 1u);
      EXPECT_TRUE(fs::exists(run_dir() / left[0] / "utterances.json")) << left[0];
      continue;
    }
    EXPECT_EQ(answer->text.substr(answer->text.rfind('\n') + 1), c.text) << answer->text;
    const fs::path output = in_dir() / (c.from.stem().string() + "_dubbed_es.mkv");
    auto streams = platform::run_process(
        "ffprobe",
        {"-v", "error", "-show_entries", "stream=codec_type", "-of", "csv=p=0", output.string()});
    ASSERT_TRUE(streams);
    EXPECT_EQ(streams->standard_output, "video\naudio\n");
    EXPECT_TRUE(fs::is_empty(run_dir())) << names_in(run_dir()).front();
  }
}

// A run that fails before it has anything a retry could use removes its work
// folder.
TEST_F(McpCalls, ARunThatFailsWithNothingToResumeLeavesNoWorkFolder) {
  const fs::path input = input_copy(material().video, "talk.mp4");
  const fs::path failing = ffmpeg_script(
      tmp.path(), "case \"$*\" in *\" -ar 44100 \"*) echo 'disk on fire' >&2; exit 1;; esac");
  auto server = start({{"TOVU_FFMPEG", failing.string()}});
  auto answer = call(*server, {{"path", input.string()}, {"to", "es"}});
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->is_error);
  EXPECT_EQ(answer->text, "ffmpeg failed: disk on fire\n");
  EXPECT_TRUE(fs::is_empty(run_dir())) << names_in(run_dir()).front();
  EXPECT_EQ(names_in(in_dir()), std::vector<std::string>{"talk.mp4"});
}

// A copy of the speech model folder (links to its files) in which `damaged`
// is cut to its first 1000 bytes.
fs::path speech_model_with_cut_file(const fs::path& dir, const fs::path& damaged) {
  const fs::path model = TOVU_SPEECH_MODEL_DIR, copy = dir / "speech-model";
  for (const auto& entry : fs::recursive_directory_iterator(model)) {
    const fs::path inside = copy / fs::relative(entry.path(), model);
    if (entry.is_directory()) {
      fs::create_directories(inside);
    } else if (fs::relative(entry.path(), model) == damaged) {
      std::string bytes(1000, '\0');
      std::ifstream(entry.path(), std::ios::binary).read(bytes.data(), 1000);
      std::ofstream(inside, std::ios::binary) << bytes;
    } else {
      fs::create_symlink(entry.path(), inside);
    }
  }
  return copy;
}

// A damaged speech model is named down to the file the engine could not read.
TEST_F(McpCalls, ADamagedSpeechModelIsNamedDownToTheFile) {
  const fs::path input = input_copy(material().video, "talk.mp4");
  for (const char* damaged : {"en-us/means", "en-us/mdef"}) {
    SCOPED_TRACE(damaged);
    testing::TempDir dir;
    const fs::path model = speech_model_with_cut_file(dir.path(), damaged);
    auto server = start({{"TOVU_PARAKEET_MODEL", model.string()}});
    auto answer = call(*server, {{"path", input.string()}, {"to", "es"}});
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->is_error);
    const std::string prefix = "parakeet model: failed to load model " + model.string() + ": ";
    EXPECT_TRUE(answer->text.starts_with(prefix)) << answer->text;
    EXPECT_NE(answer->text.find((model / damaged).string(), prefix.size()), std::string::npos)
        << answer->text;
  }
}

}  // namespace
}  // namespace tovu
