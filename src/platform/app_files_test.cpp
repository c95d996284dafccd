/*
 * Exercises the path helpers against real files in a temporary folder, with environment variables
 * steering where the local data folder is found.
 */
#include "platform/app_files.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace tovu::platform {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;

TEST(AppFiles, ExistenceFollowsLinks) {
  testing::TempDir tmp;
  const fs::path file = tmp.path() / "f", dir = tmp.path() / "d";
  std::ofstream(file) << "x";
  fs::create_directory(dir);
  fs::create_symlink(file, tmp.path() / "to_file");
  // The target "gone" is never created, so this link exists as an entry while what it points to
  // does not; both helpers must judge the target and answer false.
  fs::create_symlink(tmp.path() / "gone", tmp.path() / "dangling");
  EXPECT_TRUE(is_file(file));
  EXPECT_TRUE(is_file(tmp.path() / "to_file"));
  EXPECT_FALSE(is_file(dir));
  EXPECT_TRUE(path_exists(dir));
  EXPECT_FALSE(path_exists(tmp.path() / "dangling"));
  EXPECT_FALSE(is_file(tmp.path() / "dangling"));
}

TEST(AppFiles, SiblingModelFileMustBeAFileUnderTheLocalFolder) {
  testing::TempDir tmp;
  ScopedEnv local("LOCALAPPDATA", tmp.path().c_str());
  const fs::path models = tmp.path() / "com.quillmere.stt" / "models";
  // A folder with a model's name: the path exists, yet sibling_model_file must refuse it.
  // create_directories also makes the parents that m.gguf needs on the next line.
  fs::create_directories(models / "folder.gguf");
  std::ofstream(models / "m.gguf") << "x";
  EXPECT_EQ(app_data_dir("com.quillmere.stt"), tmp.path() / "com.quillmere.stt");
  EXPECT_EQ(sibling_model_file("com.quillmere.stt", "m.gguf"), models / "m.gguf");
  EXPECT_EQ(sibling_model_file("com.quillmere.stt", "folder.gguf"), std::nullopt);
  EXPECT_EQ(sibling_model_file("com.quillmere.stt", "absent.gguf"), std::nullopt);

  // All three variables have to be cleared, because the lookup falls through from one to the next
  // and a remaining HOME would still give a folder.
  ScopedEnv a("LOCALAPPDATA", nullptr), b("XDG_DATA_HOME", nullptr), c("HOME", nullptr);
  EXPECT_EQ(app_data_dir("com.quillmere.stt"), std::nullopt);
  EXPECT_EQ(sibling_model_file("com.quillmere.stt", "m.gguf"), std::nullopt);
}

TEST(AppFiles, FirstExistingSkipsAbsentAndMissingCandidates) {
  testing::TempDir tmp;
  fs::create_directory(tmp.path() / "b");
  std::ofstream(tmp.path() / "c") << "x";
  // The nullopt and the absent "a" are passed over; "b" is a folder and still wins over the later
  // file "c", since existence is enough here.
  EXPECT_EQ(first_existing({std::nullopt, tmp.path() / "a", tmp.path() / "b", tmp.path() / "c"}),
            tmp.path() / "b");
  EXPECT_EQ(first_existing({std::nullopt, tmp.path() / "a", std::nullopt}), std::nullopt);
}

}  // namespace
}  // namespace tovu::platform
