/*
 * Checks the answers against real files in a temporary folder, by status, headers, offset and
 * length and not by body bytes. The fixture allows a ten-byte clip, an empty file and a folder,
 * and leaves one file outside the scope. Its get() sends a path through media_url_path, so
 * encoding and decoding are exercised on the way. The last test covers the two address functions
 * alone.
 */
#include "desktop/shell/media_answer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testing/temp_dir.h"

namespace tovu::desktop::shell {
namespace {

namespace fs = std::filesystem;

// The text "<absent>" lets a table row demand that a header is missing.
std::string header(const MediaAnswer& answer, std::string_view name) {
  for (const auto& [n, v] : answer.headers)
    if (n == name) return v;
  return "<absent>";
}

class MediaRequests : public ::testing::Test {
 protected:
  // Each stream is a temporary that closes at the end of its statement, so the bytes are written
  // before a test asks for them.
  MediaRequests() {
    fs::create_directories(dir.path() / "allowed");
    std::ofstream(clip, std::ios::binary) << "0123456789";
    std::ofstream(dir.path() / "secret.txt") << "secret";
    std::ofstream(dir.path() / "empty.wav") << "";
    scope.allow_file(clip);
    scope.allow_file(dir.path() / "empty.wav");
    scope.allow_folder(dir.path() / "allowed");
  }
  MediaAnswer get(const fs::path& path, std::optional<std::string_view> range) {
    return answer_media_request(scope, media_url_path(path), range);
  }

  // Declared before clip, whose initialiser calls dir.path().
  testing::TempDir dir;
  fs::path clip = dir.path() / "my clip.mp4";
  MediaScope scope;
};

TEST_F(MediaRequests, RangesAreAnsweredByteExact) {
  struct Case {
    std::optional<std::string_view> range;
    int status;
    uint64_t offset, length;
    std::string content_range;
  };
  const Case cases[] = {
      {std::nullopt, 200, 0, 10, "<absent>"},
      {"bytes=0-", 206, 0, 10, "bytes 0-9/10"},
      {"bytes=2-5", 206, 2, 4, "bytes 2-5/10"},
      {"bytes=7-100", 206, 7, 3, "bytes 7-9/10"},
      {"bytes=-3", 206, 7, 3, "bytes 7-9/10"},
      {"bytes=-30", 206, 0, 10, "bytes 0-9/10"},
      {"bytes=9-9", 206, 9, 1, "bytes 9-9/10"},
      {"bytes=10-", 416, 0, 0, "bytes */10"},
      {"bytes=10-12", 416, 0, 0, "bytes */10"},
      {"bytes=-0", 416, 0, 0, "bytes */10"},
      // Malformed or several ranges: the whole file.
      {"bytes=5-2", 200, 0, 10, "<absent>"},
      {"bytes=0-1,4-5", 200, 0, 10, "<absent>"},
      {"items=0-1", 200, 0, 10, "<absent>"},
      {"bytes=x-", 200, 0, 10, "<absent>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.range.value_or("no range")));
    MediaAnswer a = get(clip, c.range);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(header(a, "Content-Range"), c.content_range);
    // A refusal has no body, so the 416 rows give length 0.
    EXPECT_EQ(header(a, "Content-Length"), std::to_string(c.length));
    if (c.status == 416) {
      EXPECT_TRUE(a.file.empty());
    } else {
      EXPECT_EQ(a.file, clip);
      EXPECT_EQ(a.offset, c.offset);
      EXPECT_EQ(a.length, c.length);
      EXPECT_EQ(header(a, "Accept-Ranges"), "bytes");
      EXPECT_EQ(header(a, "Content-Type"), "video/mp4");
    }
  }
  // No byte of an empty file can satisfy a range, yet the whole of it is a valid answer of length
  // 0.
  EXPECT_EQ(get(dir.path() / "empty.wav", "bytes=0-").status, 416);
  EXPECT_EQ(get(dir.path() / "empty.wav", std::nullopt).status, 200);
}

TEST_F(MediaRequests, OnlyAllowedFilesAreServed) {
  // The file exists, so the 403 comes from the scope and not from a failed lookup.
  EXPECT_EQ(get(dir.path() / "secret.txt", std::nullopt).status, 403);
  // Nor through "..", a link, or a relative or undecodable address.
  EXPECT_EQ(get(dir.path() / "allowed" / ".." / "secret.txt", std::nullopt).status, 403);
  fs::create_symlink(dir.path() / "secret.txt", dir.path() / "allowed" / "link.txt");
  EXPECT_EQ(get(dir.path() / "allowed" / "link.txt", std::nullopt).status, 403);
  // The leading slash belongs to the URL, so this decodes to relative.mp4; the next address ends
  // inside an escape.
  EXPECT_EQ(answer_media_request(scope, "/relative.mp4", std::nullopt).status, 403);
  EXPECT_EQ(answer_media_request(scope, "/%2", std::nullopt).status, 403);
  // Inside an allowed folder, also files made after it was allowed.
  std::ofstream(dir.path() / "allowed" / "out.wav") << "abc";
  MediaAnswer inside = get(dir.path() / "allowed" / "out.wav", "bytes=1-");
  EXPECT_EQ(inside.status, 206);
  EXPECT_EQ(header(inside, "Content-Type"), "audio/wav");
  // The scope admits only paths that exist, so a missing file gives 403 and not 404. The folder
  // below is refused because it does not lie inside itself.
  EXPECT_EQ(get(dir.path() / "allowed" / "gone.wav", std::nullopt).status, 403);
  EXPECT_EQ(get(dir.path() / "allowed", std::nullopt).status, 403);
}

TEST(MediaUrl, EncodesEveryPathAndReadsItBack) {
  const fs::path path = "/home/user/My Videos/été #1?.mp4";
  const std::string url = media_url_path(path);
  EXPECT_EQ(url.find_first_of(" #?é"), std::string::npos);
  EXPECT_TRUE(url.starts_with("/%2Fhome%2Fuser%2FMy%20Videos%2F"));
  EXPECT_EQ(media_path_from_url_path(url), path);
  // A name that is not UTF-8 travels inside its text's file URI.
  const fs::path latin1 = "/v/caf\xe9.mp4";
  EXPECT_EQ(media_url_path(latin1), "/file%3A%2F%2F%2Fv%2Fcaf%25E9.mp4");
  EXPECT_EQ(media_path_from_url_path(media_url_path(latin1)), latin1);
  EXPECT_EQ(media_path_from_url_path("/file%3A%2F%2F%2Fv%2Fa%2500b.mp4"), std::nullopt);
}

}  // namespace
}  // namespace tovu::desktop::shell
