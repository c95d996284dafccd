#include "mcp_server/tovu_video_tool.h"

#include <gtest/gtest.h>

#include <fstream>
#include <list>

#include "mcp_server/output_names.h"
#include "pipeline/synth.h"
#include "pipeline/wav_writer.h"
#include "testing/read_file.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace tovu::mcp_server {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;

void make_file(const fs::path& p, const std::string& content = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << content;
}

// Every resource present through its variable, a Spanish voice "alba", and the
// work folders in a temporary folder of the test's own.
class TovuVideoTool : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path r = tmp.path() / "res";
    for (const char* v :
         {"TOVU_PARAKEET_DLL", "TOVU_PARAKEET_MODEL", "TOVU_LLM_MODEL", "TOVU_STEMS_MODEL"}) {
      make_file(r / v);
      env.emplace_back(v, (r / v).c_str());
    }
    fs::create_directories(r / "llm");
    env.emplace_back("TOVU_LLM_DIR", (r / "llm").c_str());
    env.emplace_back("TOVU_FFMPEG", "ffmpeg");
    make_file(r / "tts" / "spanish" / "config.yaml", "");
    make_file(r / "tts" / "spanish" / "voice_alba.safetensors");
    env.emplace_back("TOVU_TTS_ROOT", (r / "tts").c_str());
    fs::create_directories(tmp.path() / "run");
    env.emplace_back("XDG_RUNTIME_DIR", (tmp.path() / "run").c_str());
    input = tmp.path() / "in" / "talk.wav";
    fs::create_directories(input.parent_path());
    // Only looked at: the work folder already holds its sound.
    ASSERT_TRUE(pipeline::write_clip_wav(input, std::vector<float>(2400, 0.1f)));
  }
  void TearDown() override {
    while (!env.empty()) env.pop_back();
  }

  fs::path work_dir() const {
    return tmp.path() / "run" / ("quillmere-tovu-mcp-talk-es-" + input_key(input));
  }

  // The work files of a run stopped after separation.
  void seed_separated() {
    const fs::path w = work_dir();
    fs::create_directories(w);
    for (const char* name : {"audio.wav", "vocals.wav"}) make_file(w / name, "");
    audio::StereoBuffer bed{std::vector<float>(44100, 0.1f), std::vector<float>(44100, 0.1f),
                            44100};
    ASSERT_TRUE(pipeline::write_wav_stereo16(w / "bed.wav", bed));
  }

  // The work files of a run stopped after synthesis: one line, translated, with
  // its clip. Resuming needs no engine at all, only Mix and the final copy.
  void seed_finished_stages() {
    seed_separated();
    const fs::path w = work_dir();
    make_file(w / "utterances.json", R"([{"start": 0.2, "end": 0.6, "text": "hello"}])");
    make_file(w / "translations_es.json", R"(["hola"])");
    ASSERT_TRUE(pipeline::write_clip_wav(w / "utt_es_000.wav", std::vector<float>(4800, 0.2f)));
  }

  ToolResult call(JsonValue::Object args) { return handle_tovu_video(JsonValue(std::move(args))); }

  testing::TempDir tmp;
  std::list<ScopedEnv> env;
  fs::path input;
};

TEST_F(TovuVideoTool, VoiceNamesThatCouldReachOtherFilesAreNotInstalled) {
  // A voice folder and a file outside it that a crafted name would reach.
  fs::create_directories(tmp.path() / "res" / "tts" / "spanish" / "voice_x");
  make_file(tmp.path() / "res" / "tts" / "outside.safetensors");
  struct Case {
    JsonValue voice;
    std::string text;
  };
  const Case cases[] = {
      {"x/../../outside", "voice 'x/../../outside' is not installed for this language"},
      {"x\\..", "voice 'x\\..' is not installed for this language"},
      {"..", "voice '..' is not installed for this language"},
      {std::string("alba\0", 5),
       std::string("voice 'alba\0' is not installed for this language", 48)},
      {"", "voice '' is not installed for this language"},
      {"lola", "voice 'lola' is not installed for this language"},
  };
  for (const Case& c : cases) {
    ToolResult r = call({{"path", input.string()}, {"to", "es"}, {"voice", c.voice}});
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(r.text, c.text);
  }
  EXPECT_FALSE(fs::exists(work_dir()));
}

TEST_F(TovuVideoTool, AFinishedRunAnswersWithItsFilesAndRemovesTheWorkFolder) {
  seed_finished_stages();
  // A voice that is not text falls back to "alba".
  ToolResult r = call({{"path", input.string()}, {"to", "es"}, {"voice", 5}});
  ASSERT_FALSE(r.is_error) << r.text;
  const fs::path dir = input.parent_path();
  EXPECT_EQ(r.text, "Dubbed 1 lines of speech into Spanish. Wrote:\n" +
                        (dir / "talk_dubbed_es.wav").string() +
                        "\nSubtitles: " + (dir / "talk.es.srt").string() + " and " +
                        (dir / "talk.original.srt").string());
  EXPECT_TRUE(fs::is_regular_file(dir / "talk_dubbed_es.wav"));
  EXPECT_EQ(testing::read_file(dir / "talk.es.srt"), "1\n00:00:00,200 --> 00:00:00,600\nhola\n\n");
  EXPECT_EQ(testing::read_file(dir / "talk.original.srt"),
            "1\n00:00:00,200 --> 00:00:00,600\nhello\n\n");
  EXPECT_FALSE(fs::exists(work_dir()));
}

TEST_F(TovuVideoTool, ASubtitleThatCannotBeCopiedKeepsTheWorkFolder) {
  seed_finished_stages();
  const fs::path out_dir = tmp.path() / "out";
  fs::create_directories(out_dir / "talk.es.srt");  // a folder in the copy's place
  ToolResult r = call(
      {{"path", input.string()}, {"to", "es"}, {"output_path", (out_dir / "dubbed.wav").string()}});
  ASSERT_FALSE(r.is_error) << r.text;
  EXPECT_TRUE(
      r.text.ends_with("\nNote: the subtitles could not all be copied next to the output; "
                       "they are kept in " +
                       work_dir().string()))
      << r.text;
  EXPECT_TRUE(fs::is_regular_file(out_dir / "talk.original.srt"));
  EXPECT_TRUE(fs::is_regular_file(work_dir() / "subs_es.srt"));
}

TEST_F(TovuVideoTool, AFailedRunKeepsItsWorkFolderForTheNextCall) {
  // The speech engine is no library: the run fails in Transcribe.
  seed_separated();
  make_file(work_dir() / "vocals_mono16k.wav", "");
  ToolResult r = call({{"path", input.string()}, {"to", "es"}});
  EXPECT_TRUE(r.is_error);
  EXPECT_TRUE(r.text.starts_with("parakeet: failed to load ")) << r.text;
  EXPECT_TRUE(fs::is_directory(work_dir()));

  // The next call resumes there: with the remaining stages' files in place it
  // needs neither ffmpeg nor an engine.
  seed_finished_stages();
  r = call({{"path", input.string()}, {"to", "es"}});
  EXPECT_FALSE(r.is_error) << r.text;
}

}  // namespace
}  // namespace tovu::mcp_server
