#include "common/atomic_file.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/read_file.h"
#include "testing/temp_dir.h"

namespace tovu {
namespace {

namespace fs = std::filesystem;
using testing::read_file;

TEST(AtomicFile, PartNameKeepsTheExtension) {
  EXPECT_EQ(part_path("/w/audio.wav"), fs::path("/w/audio.part.wav"));
  EXPECT_EQ(part_path("/w/utt_es_001_fit.wav"), fs::path("/w/utt_es_001_fit.part.wav"));
  EXPECT_EQ(part_path("w/README"), fs::path("w/README.part"));
}

TEST(AtomicFile, TargetChangesOnlyAtCommit) {
  testing::TempDir dir;
  fs::path target = dir.path() / "utterances.json";
  std::ofstream(target) << "old";
  {
    auto file = AtomicFile::create(target);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write("half"));
    EXPECT_EQ(read_file(target), "old");
    EXPECT_EQ(read_file(part_path(target)), "half");
  }
  // Dropped without commit: the old file stays, the part file is gone.
  EXPECT_EQ(read_file(target), "old");
  EXPECT_FALSE(fs::exists(part_path(target)));

  ASSERT_TRUE(write_file_atomic(target, "new"));
  EXPECT_EQ(read_file(target), "new");
  EXPECT_FALSE(fs::exists(part_path(target)));
}

TEST(AtomicFile, CommitsAPartFileAnotherProgramWrote) {
  testing::TempDir dir;
  fs::path target = dir.path() / "audio.wav";
  auto missing = commit_part_file(target);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().chain_text(), "No such file or directory (os error 2)");
  std::ofstream(part_path(target)) << "pcm";
  ASSERT_TRUE(commit_part_file(target));
  EXPECT_EQ(read_file(target), "pcm");
  EXPECT_FALSE(fs::exists(part_path(target)));
}

TEST(AtomicFile, NewFileNeverReplacesAnExistingOne) {
  testing::TempDir dir;
  fs::path target = dir.path() / "report.json";
  ASSERT_TRUE(write_new_file_atomic(target, "first"));
  auto second = write_new_file_atomic(target, "second");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().chain_text(), "File exists (os error 17)");
  EXPECT_EQ(read_file(target), "first");
  EXPECT_FALSE(fs::exists(part_path(target)));
}

TEST(AtomicFile, CreateFailsInAMissingFolder) {
  testing::TempDir dir;
  auto r = write_file_atomic(dir.path() / "no" / "x.json", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain_text(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace tovu
