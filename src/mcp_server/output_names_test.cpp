#include "mcp_server/output_names.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/temp_dir.h"

namespace tovu::mcp_server {
namespace {

namespace fs = std::filesystem;

TEST(OutputNames, NamesFollowTheInputStemAndTheTag) {
  struct Case {
    const char* input;
    const char* tag;
    std::optional<std::string> output_path;
    const char* output;
    const char* srt_original;
    const char* srt_translated;
  };
  const Case cases[] = {
      {"/v/talk.MKV", "es", std::nullopt, "/v/talk_dubbed_es.mkv", "/v/talk.original.srt",
       "/v/talk.es.srt"},
      {"/a/song.mp3", "de", std::nullopt, "/a/song_dubbed_de.wav", "/a/song.original.srt",
       "/a/song.de.srt"},
      {"/v/talk.mp4", "fr", "/out/x.mp4", "/out/x.mp4", "/out/talk.original.srt",
       "/out/talk.fr.srt"},
      {"/v/my.talk.webm", "it", std::nullopt, "/v/my.talk_dubbed_it.webm",
       "/v/my.talk.original.srt", "/v/my.talk.it.srt"},
      {"/v/noext", "pt", std::nullopt, "/v/noext_dubbed_pt.wav", "/v/noext.original.srt",
       "/v/noext.pt.srt"},
      {"rel.mov", "es", std::nullopt, "rel_dubbed_es.mov", "rel.original.srt", "rel.es.srt"},
      {"rel.mov", "es", "x.wav", "x.wav", "rel.original.srt", "rel.es.srt"},
  };
  for (const Case& c : cases) {
    OutputNames n = output_names(c.input, c.tag, c.output_path, "/tmp/t", "k1");
    EXPECT_EQ(n.output, c.output) << c.input;
    EXPECT_EQ(n.srt_original_copy, c.srt_original) << c.input;
    EXPECT_EQ(n.srt_translated_copy, c.srt_translated) << c.input;
    EXPECT_EQ(n.work_dir,
              fs::path("/tmp/t") /
                  ("quillmere-tovu-mcp-" + fs::path(c.input).stem().string() + "-" + c.tag + "-k1"))
        << c.input;
  }
}

TEST(OutputNames, InputKeyTellsFilesWithOneStemApart) {
  testing::TempDir tmp;
  fs::create_directories(tmp.path() / "a");
  fs::create_directories(tmp.path() / "b");
  const fs::path a = tmp.path() / "a" / "talk.mp4", b = tmp.path() / "b" / "talk.mp4";
  std::ofstream(a) << "one";
  std::ofstream(b) << "one";
  const std::string key = input_key(a);
  EXPECT_EQ(key.size(), 12u);
  EXPECT_EQ(input_key(a), key);  // a retry of the same file resumes
  EXPECT_EQ(input_key(tmp.path() / "b" / ".." / "a" / "talk.mp4"), key);
  EXPECT_NE(input_key(b), key);
  std::ofstream(a, std::ios::app) << "changed";
  EXPECT_NE(input_key(a), key);
}

}  // namespace
}  // namespace tovu::mcp_server
