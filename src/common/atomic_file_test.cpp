/*
 * Exercises the part-file functions on a real file system, each test that touches files working in
 * its own temporary folder. The tests follow a file through its stages: the part file appears, the
 * target stays as it was, then a commit renames the one onto the other or a drop removes it.
 * Besides contents they check what is left in the folder, since a stray part file or record would
 * be a failure too. One test forks a child to stand in for a killed process.
 */
#include "common/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "common/text.h"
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
    // The inner scope ends without a commit, so the destructor does the clean-up that is checked
    // after it.
    auto file = AtomicFile::create(target);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write("half"));
    EXPECT_EQ(read_file(target), "old");
    // write() goes straight to the descriptor with no buffer in between, so the bytes can be read
    // back before the commit.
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
  // With no part file, opening it for the flush fails, and nothing is created at the target.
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
  // The second content is written in full to its part file; only the rename finds the target
  // taken. That failed rename also removes the part file, as the last check shows.
  auto second = write_new_file_atomic(target, "second");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().chain_text(), "File exists (os error 17)");
  EXPECT_EQ(read_file(target), "first");
  EXPECT_FALSE(fs::exists(part_path(target)));
}

TEST(UniquePartFile, FreshNamesBesideTheTargetNeverReplaceAFile) {
  testing::TempDir dir;
  const fs::path target = dir.path() / "out.mp4";
  // This is the fixed name that AtomicFile would use. UniquePartFile must pick others and leave
  // this file alone.
  std::ofstream(part_path(target)) << "the user's";
  auto a = UniquePartFile::create(target);
  ASSERT_TRUE(a);
  fs::path dropped;
  {
    auto b = UniquePartFile::create(target);
    ASSERT_TRUE(b);
    EXPECT_NE(a->path(), b->path());
    for (const auto* p : {&*a, &*b}) {
      EXPECT_EQ(p->path().parent_path(), dir.path());
      EXPECT_EQ(p->path().extension(), ".mp4");
      EXPECT_TRUE(fs::exists(p->path()));
    }
    dropped = b->path();
  }
  EXPECT_FALSE(fs::exists(dropped));

  // Writes by path into the already created file, as an outside program would.
  std::ofstream(a->path()) << "dubbed";
  ASSERT_TRUE(a->commit());
  EXPECT_EQ(read_file(target), "dubbed");
  EXPECT_EQ(read_file(part_path(target)), "the user's");
  // The committed output and the user's own part file, with nothing else left over.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);

  // A missing folder is not a name clash, so the error comes back without trying further names.
  auto nowhere = UniquePartFile::create(dir.path() / "no" / "out.mp4");
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().chain_text(), "No such file or directory (os error 2)");
}

TEST(UniquePartFile, TheCommittedFileGetsTheUsualPermissions) {
  testing::TempDir dir;
  const fs::path target = dir.path() / "out.wav";
  // 0666 without the bits of 027 is 0640: read and write for the owner, read for the group. The
  // mask applies to the whole process, so it is put back right after the file is created; the
  // rename keeps the mode.
  const mode_t old_mask = ::umask(027);
  auto part = UniquePartFile::create(target);
  ::umask(old_mask);
  ASSERT_TRUE(part);
  ASSERT_TRUE(part->commit());
  EXPECT_EQ(fs::status(target).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

// The part name must fit wherever the output's own name fits.
TEST(UniquePartFile, ALongNameIsShortenedAtACharacterBoundary) {
  testing::TempDir dir;
  std::string stem = "x";
  // One byte plus 125 two-byte characters. The room for the stem is 238 bytes, which would split a
  // character, so the cut has to fall at 237.
  for (int i = 0; i < 125; ++i) stem += "\xC3\xA9";  // 251 bytes: the name has 255
  const fs::path target = dir.path() / (stem + ".mp4");
  auto part = UniquePartFile::create(target);
  ASSERT_TRUE(part) << part.error().chain_text();
  const std::string name = part->path().filename().string();
  EXPECT_LE(name.size(), 255u);
  EXPECT_TRUE(name.ends_with(".part.mp4")) << name;
  // The last 16 bytes are the dot, the six-character tag and ".part.mp4"; what comes before them
  // must be an unchanged beginning of the stem.
  EXPECT_TRUE(stem.starts_with(name.substr(0, name.size() - 16))) << name;
  EXPECT_TRUE(is_valid_utf8(name)) << name;
  // The target keeps its full 255-byte name; only the part name was shortened.
  ASSERT_TRUE(part->commit());
  EXPECT_TRUE(fs::is_regular_file(target));
}

// A process killed while its part file exists leaves the part file and the
// record naming it; the next process clears both.
TEST(UniquePartFile, ARecordedPartFileLeftByAKilledProcessIsRemoved) {
  testing::TempDir dir;
  const fs::path target = dir.path() / "out.mp4", record = dir.path() / "work" / "part.txt";
  fs::create_directories(record.parent_path());
  const pid_t child = ::fork();
  // The child reports through its exit code alone, so the checks all run in the parent.
  if (child == 0) {
    auto part = UniquePartFile::create(target, record);
    ::_exit(part ? 0 : 1);  // no destructor runs, as in a killed process
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Zero means a normal exit with code 0, so the part file was created.
  ASSERT_EQ(status, 0);
  // The record holds the bare path with no line end, so it can be used as read.
  const fs::path left = read_file(record);
  EXPECT_EQ(left.parent_path(), dir.path());
  EXPECT_TRUE(fs::is_regular_file(left)) << left;

  remove_recorded_part_file(record);
  EXPECT_FALSE(fs::exists(left));
  EXPECT_FALSE(fs::exists(record));
  remove_recorded_part_file(record);  // nothing left: nothing to do

  // A part file that is committed or dropped takes its record with it.
  for (bool commit : {true, false}) {
    {
      auto part = UniquePartFile::create(target, record);
      ASSERT_TRUE(part);
      EXPECT_EQ(read_file(record), part->path().string());
      if (commit) ASSERT_TRUE(part->commit());
    }
    // Checked outside the inner scope, because in the dropped case the record goes only when the
    // destructor runs.
    EXPECT_FALSE(fs::exists(record)) << commit;
  }
  // The "work" folder and the output of the committed round; the dropped round leaves nothing and
  // does not touch that output.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

TEST(AtomicFile, CreateFailsInAMissingFolder) {
  testing::TempDir dir;
  // The part file lies in the target's folder, so the failure comes from creating it, before
  // anything is written.
  auto r = write_file_atomic(dir.path() / "no" / "x.json", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain_text(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace tovu
