#include "common/text_file.h"

#include <gtest/gtest.h>

#include "testing/fifo.h"
#include "testing/temp_dir.h"
#include "testing/write_file.h"

namespace tovu {
namespace {

namespace fs = std::filesystem;

// Settings, telemetry files and the registry stand-in are read through here: a
// FIFO or a folder under such a name reads as unreadable, at once.
TEST(TextFile, OnlyARegularFileIsRead) {
  testing::TempDir dir;
  testing::write_file(dir.path() / "plain.json", "{}");
  EXPECT_EQ(read_text_file(dir.path() / "plain.json").value(), "{}");

  testing::FreeingFifo fifo(dir.path() / "settings.json");
  ASSERT_TRUE(fifo.made());
  auto text = read_text_file(dir.path() / "settings.json");
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().chain_text(), "not a regular file");
  EXPECT_FALSE(fifo.reader_was_stuck());

  fs::create_directories(dir.path() / "folder");
  EXPECT_EQ(read_file_bytes(dir.path() / "folder").error().chain_text(),
            "Is a directory (os error 21)");
  EXPECT_EQ(read_file_bytes(dir.path() / "absent").error().chain_text(),
            "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace tovu
