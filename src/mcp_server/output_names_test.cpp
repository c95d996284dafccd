#include "mcp_server/output_names.h"

#include <gtest/gtest.h>

#include <chrono>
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

// Every name fits the file-name limit, cut where it must be at a character
// boundary, and the names beside the output keep one stem.
TEST(OutputNames, ALongStemIsCutWhereANameWouldPassTheLimit) {
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  const std::string e = "\xC3\xA9";  // two bytes
  struct Case {
    std::string stem;
    const char* ext;
    std::string beside;  // the stem of the names beside the output
    std::string work;    // the stem in the work folder's name
  };
  const Case cases[] = {
      // 236 bytes: the dubbed name (251 bytes) fits; the work folder's would not.
      {repeat(e, 118), "mp4", repeat(e, 118), repeat(e, 100)},
      // 251 bytes: "_dubbed_es.webm" leaves room for 240, which would split a character.
      {"x" + repeat(e, 125), "webm", "x" + repeat(e, 119), "x" + repeat(e, 99)},
      {repeat("a", 251), "mp3", repeat("a", 241), repeat("a", 200)},
  };
  for (const Case& c : cases) {
    const fs::path input = fs::path("/v") / (c.stem + "." + c.ext);
    OutputNames n = output_names(input, "es", std::nullopt, "/tmp/t", "k1");
    const std::string out_ext = std::string(c.ext) == "mp3" ? "wav" : c.ext;
    EXPECT_EQ(n.output, fs::path("/v") / (c.beside + "_dubbed_es." + out_ext)) << c.stem.size();
    EXPECT_EQ(n.srt_original_copy, fs::path("/v") / (c.beside + ".original.srt"));
    EXPECT_EQ(n.srt_translated_copy, fs::path("/v") / (c.beside + ".es.srt"));
    EXPECT_EQ(n.work_dir, fs::path("/tmp/t") / ("quillmere-tovu-mcp-" + c.work + "-es-k1"));
    for (const fs::path& p : {n.output, n.work_dir, n.srt_original_copy}) {
      EXPECT_LE(p.filename().string().size(), 255u) << p;
    }
  }
  // A given output path keeps its name; the subtitle copies beside it are cut.
  OutputNames n =
      output_names(fs::path("/v") / (repeat("a", 251) + ".mp4"), "es", "/o/x.mp4", "/tmp/t", "k1");
  EXPECT_EQ(n.output, "/o/x.mp4");
  EXPECT_EQ(n.srt_original_copy, fs::path("/o") / (repeat("a", 241) + ".original.srt"));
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

  // Two takes of the same length: only the modification time tells them apart.
  const std::string take = input_key(a);
  std::ofstream(a, std::ios::trunc) << "TWOchanged";
  fs::last_write_time(a, fs::last_write_time(a) + std::chrono::seconds(5));
  EXPECT_NE(input_key(a), take);
}

}  // namespace
}  // namespace tovu::mcp_server
