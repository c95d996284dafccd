/*
 * Checks read_model_files against real temporary folders: the contents arrive byte for byte, and
 * the first file that fails is named together with the system's error.
 */
#include "tts/model_files.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "testing/temp_dir.h"

namespace tovu::tts {
namespace {

// The stream is a temporary, so the file is flushed and closed when the statement ends, before
// anything reads it.
void write(const std::filesystem::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

TEST(ReadModelFiles, ReadsTheThreeFilesWhole) {
  testing::TempDir dir;
  // The explicit length keeps the leading zero byte, at which a plain C string would end.
  const std::string weights("\x00\x01\x02", 3);
  write(dir.path() / "config.yaml", "flow_lm: {}\n");
  write(dir.path() / "model.safetensors", weights);
  // An empty file is a successful read, not an error.
  write(dir.path() / "tokenizer.model", "");
  Result<ModelFiles> files = read_model_files(dir.path());
  ASSERT_TRUE(files) << files.error().chain_text();
  EXPECT_EQ(files->config, "flow_lm: {}\n");
  EXPECT_EQ(files->weights, weights);
  EXPECT_EQ(files->tokenizer, "");
}

TEST(ReadModelFiles, NamesTheFileThatCannotBeRead) {
  // Each file is read before any is parsed: a malformed config.yaml does not
  // hide a missing file after it.
  for (const char* missing : {"config.yaml", "model.safetensors", "tokenizer.model"}) {
    testing::TempDir dir;
    for (const char* name : {"config.yaml", "model.safetensors", "tokenizer.model"}) {
      // Comparing through std::string compares the characters rather than two pointers.
      if (std::string(name) != missing) write(dir.path() / name, "{{ not yaml");
    }
    Result<ModelFiles> files = read_model_files(dir.path());
    ASSERT_FALSE(files);
    EXPECT_EQ(files.error().chain_text(), "reading " + dir.path().string() + "/" + missing +
                                              ": No such file or directory (os error 2)");
  }
}

// Opening a folder for reading succeeds on Linux and only the read fails, so this covers the error
// path after open. The two files before it must exist, or their absence would be reported first.
TEST(ReadModelFiles, AFolderInPlaceOfAFileIsAReadError) {
  testing::TempDir dir;
  write(dir.path() / "config.yaml", "");
  write(dir.path() / "model.safetensors", "");
  std::filesystem::create_directory(dir.path() / "tokenizer.model");
  Result<ModelFiles> files = read_model_files(dir.path());
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error().chain_text(),
            "reading " + dir.path().string() + "/tokenizer.model: Is a directory (os error 21)");
}

}  // namespace
}  // namespace tovu::tts
