/*
 * Tests the queue file from both sides: reading a large file with damaged lines in it, and writing
 * a trimmed list that reads back equal.
 */
#include "telemetry/queue_file.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/read_file.h"
#include "testing/temp_dir.h"

namespace tovu::telemetry {
namespace {

namespace fs = std::filesystem;

// Only the newest events are kept, whatever the file's size, and a line read
// in two pieces is still one line.
TEST(QueueFile, ReadsTheNewestEventsLineByLine) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "telemetry-queue.jsonl";
  const std::string padding(80, 'p');
  std::string text;
  // At a little over 100 bytes a line this makes about 320 kB, so the reader needs several pieces
  // and lines fall across their borders.
  for (int i = 0; i < 3000; ++i) {
    text += R"({"e":"e","x":")" + padding + R"(","t":)" + std::to_string(i) + "}\r\n";
  }
  text += R"({"e":"long","x":")" + std::string(kMaxQueueLineBytes, 'p') + "\"}\n";
  // An empty line, broken JSON and a byte that is not UTF-8 must be skipped; "last" has no line
  // end and must still count.
  text += "\n{\"e\":\"broken\",\n{\"e\":\"bad \xff byte\"}\n{\"e\":\"last\"}";
  std::ofstream(path, std::ios::binary) << text;

  std::vector<Event> events = read_queue_file(path, 500);
  ASSERT_EQ(events.size(), 500u);
  // "last" takes one of the 500 places, which leaves 499 for the numbered events: 2501 to 2999.
  EXPECT_EQ(events.front().t, 2501u);
  EXPECT_EQ(events[498].t, 2999u);
  EXPECT_EQ(events.back(), (Event{"last", {}, {}, {}}));
  for (size_t i = 1; i < 499; ++i) ASSERT_EQ(*events[i].t, *events[i - 1].t + 1);

  EXPECT_TRUE(read_queue_file(dir.path() / "missing.jsonl", 500).empty());
  EXPECT_TRUE(read_queue_file(dir.path(), 500).empty());
}

TEST(QueueFile, WritesTheNewestEvents) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "telemetry-queue.jsonl";
  std::vector<Event> events{{"a", 1.5, "s", 1}, {"b", {}, {}, 2}, {"c", {}, {}, {}}};
  ASSERT_TRUE(write_queue_file(path, events, 2).ok());
  EXPECT_EQ(testing::read_file(path), "{\"e\":\"b\",\"t\":2}\n{\"e\":\"c\"}\n");
  ASSERT_TRUE(write_queue_file(path, events, 500).ok());
  EXPECT_EQ(read_queue_file(path, 500), events);
}

}  // namespace
}  // namespace tovu::telemetry
