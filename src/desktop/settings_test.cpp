/*
 * Exercises the settings file and the onboarding marker on a real file system, with
 * TestUserFolders supplying the folders and NoRoamingFolder taking the roaming folder away. The
 * tests compare exact file text, links and permissions as well as the loaded values, so a change
 * in the written form shows up here.
 */
#include "desktop/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "desktop/onboarding.h"
#include "desktop/test_support.h"
#include "testing/read_file.h"
#include "testing/write_file.h"

namespace tovu::desktop {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

TEST(Settings, FreshInstallationHasNothingSetAndIsNotOnboarded) {
  TestUserFolders folders;
  EXPECT_EQ(load_settings(), Settings{});
  EXPECT_FALSE(onboarded());
}

// The exact text pins the key order, the two-space indent, the nulls for unset fields and the
// missing final line end.
TEST(Settings, SavedFileHasTheFixedFormAndReadsBack) {
  TestUserFolders folders;
  Settings only_voice;
  only_voice.voice = "lola";
  ASSERT_TRUE(save_settings(only_voice));
  EXPECT_EQ(read_file(folders.config() / "settings.json"),
            "{\n  \"gpu\": null,\n  \"targetLang\": null,\n  \"voice\": \"lola\",\n"
            "  \"analytics\": null,\n  \"checkUpdates\": null\n}");

  // The voice holds a quote, a non-ASCII letter and a backslash, so the round trip covers escaping
  // and UTF-8.
  Settings full{"off", "de", "j\"ü\\r", false, true};
  ASSERT_TRUE(save_settings(full));
  EXPECT_EQ(load_settings(), full);
  EXPECT_FALSE(fs::exists(folders.config() / "settings.part.json"));
}

// The rows cover skipped members and outer white space, then wrong kinds, a repeated key, broken
// syntax inside a skipped member, a byte order mark, text after the object and invalid UTF-8.
TEST(Settings, ReadFormIsStrict) {
  Settings gpu_off;
  gpu_off.gpu = "off";
  const struct {
    const char* text;
    std::optional<Settings> expected;
  } cases[] = {
      {R"({"gpu": "off", "extra": [1, {"a": null}]})", gpu_off},
      {" \t\r\n{\"gpu\":\"off\",\"voice\":null}\n", gpu_off},
      {"{}", Settings{}},
      {R"({"analytics": "yes"})", std::nullopt},
      {R"({"gpu": "a", "gpu": "b"})", std::nullopt},
      {R"({"gpu": 5})", std::nullopt},
      {R"({"extra": [1,})", std::nullopt},
      {"\xEF\xBB\xBF{}", std::nullopt},
      {"", std::nullopt},
      {"[]", std::nullopt},
      {"{} {}", std::nullopt},
      {"{\"voice\": \"\xFF\"}", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_settings_text(c.text), c.expected) << c.text;
  }
}

TEST(Settings, DamagedFileLoadsAsUnsetAndStaysUntilTheNextSave) {
  TestUserFolders folders;
  const fs::path file = folders.config() / "settings.json";
  // The gpu member is valid on its own, so the load below shows that nothing is salvaged from a
  // damaged file.
  write_file(file, R"({"gpu": "off", "analytics": "no"})");
  EXPECT_EQ(load_settings(), Settings{});
  EXPECT_EQ(read_file(file), R"({"gpu": "off", "analytics": "no"})");
}

// A write that truncated the file in place would change every name of it; a
// new file renamed over it leaves an old hard link with the old content.
TEST(Settings, SaveReplacesTheFileInsteadOfRewritingIt) {
  TestUserFolders folders;
  const fs::path file = folders.config() / "settings.json";
  write_file(file, "old");
  fs::create_hard_link(file, folders.root() / "old-link");
  ASSERT_TRUE(save_settings(Settings{}));
  EXPECT_EQ(read_file(folders.root() / "old-link"), "old");
  EXPECT_EQ(read_file(file), settings_file_text(Settings{}));
}

// Settings kept in a folder of dotfiles and linked into place stay there,
// private as they were.
TEST(Settings, SaveWritesThroughALinkAndKeepsTheMode) {
  TestUserFolders folders;
  const fs::path real = folders.root() / "dotfiles" / "tovu.json";
  write_file(real, "{}");
  // Owner-only access differs from the usual default for new files, so a replacement that did not
  // carry the mode over would be noticed.
  fs::permissions(real, fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directories(folders.config());
  fs::create_symlink(real, folders.config() / "settings.json");
  Settings saved;
  saved.voice = "lola";
  ASSERT_TRUE(save_settings(saved));
  // Renaming over the link itself would have turned it into a plain file and left the target with
  // its old content.
  EXPECT_TRUE(fs::is_symlink(folders.config() / "settings.json"));
  EXPECT_EQ(read_file(real), settings_file_text(saved));
  EXPECT_EQ(fs::status(real).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(load_settings(), saved);
}

TEST(Settings, SaveFailuresAreReported) {
  {
    // The inner scope ends the missing-folder state before TestUserFolders sets up the next case.
    NoRoamingFolder none;
    EXPECT_EQ(load_settings(), Settings{});
    auto saved = save_settings(Settings{});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().chain_text(), "cannot resolve the app config directory");
  }
  TestUserFolders folders;
  // A plain file at the folder's path makes create_directories fail, so the error comes from that
  // step and not from writing the settings; 20 is ENOTDIR on Linux.
  write_file(folders.config(), "a file where the folder belongs");
  auto saved = save_settings(Settings{});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().chain_text(), "Not a directory (os error 20)");
}

TEST(Onboarding, MarkerIsWrittenOnceAndRemovedQuietly) {
  TestUserFolders folders;
  // Removing a marker that does not exist yet counts as success.
  ASSERT_TRUE(set_onboarded(false));
  ASSERT_TRUE(set_onboarded(true));
  ASSERT_TRUE(set_onboarded(true));
  EXPECT_EQ(read_file(folders.config() / "onboarded"), "1");
  EXPECT_TRUE(onboarded());
  ASSERT_TRUE(set_onboarded(false));
  EXPECT_FALSE(onboarded());

  // A folder that is not empty cannot be deleted by fs::remove, which gives a removal failure to
  // ignore; it also shows that anything of that name counts as the marker.
  fs::create_directories(folders.config() / "onboarded" / "inside");
  EXPECT_TRUE(onboarded());
  EXPECT_TRUE(set_onboarded(false));

  // Without a folder, reading reports onboarded while writing fails, so the two deliberately
  // disagree.
  NoRoamingFolder none;
  EXPECT_TRUE(onboarded());
  auto set = set_onboarded(true);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().chain_text(), "no config directory");
}

}  // namespace
}  // namespace tovu::desktop
