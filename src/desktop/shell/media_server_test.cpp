/*
 * Feeds raw request texts to answer_http_request and compares the answer's status, byte range and
 * file with a table. The server is never started: a scope that allows one ten-byte file is all the
 * function needs, so no port is bound.
 */
#include "desktop/shell/media_server.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/temp_dir.h"

namespace tovu::desktop::shell {
namespace {

namespace fs = std::filesystem;

TEST(MediaServerRequests, OnlyReadsOfAddressesUnderTheSecretAreServed) {
  tovu::testing::TempDir dir;
  const fs::path clip = dir.path() / "clip.mp4";
  std::ofstream(clip, std::ios::binary) << "0123456789";
  MediaScope scope;
  scope.allow_file(clip);
  const std::string secret = "5ec7e7";
  const std::string file = media_url_path(clip);
  struct Case {
    std::string request;
    int status;
    bool head_only;
    uint64_t offset, length;
  };
  // A range names its last byte too: "bytes=2-5" gives offset 2 and length 5 - 2 + 1 = 4. The
  // file's last byte is number 9, so "bytes=10-" starts past the end and gets 416. Header names
  // match whole and in either case: "range" counts, "X-Range" does not.
  const Case cases[] = {
      {"GET /5ec7e7" + file + " HTTP/1.1\r\nHost: x\r\n\r\n", 200, false, 0, 10},
      {"HEAD /5ec7e7" + file + " HTTP/1.1\r\n\r\n", 200, true, 0, 10},
      {"GET /5ec7e7" + file + "?t=1 HTTP/1.1\r\nrange:  bytes=2-5\r\n\r\n", 206, false, 2, 4},
      {"GET /5ec7e7" + file + " HTTP/1.1\r\nX-Range: bytes=2-5\r\n\r\n", 200, false, 0, 10},
      {"GET /5ec7e7" + file + " HTTP/1.1\r\nRange: bytes=10-\r\n\r\n", 416, false, 0, 0},
      // Without the secret, or with another, nothing is served.
      {"GET " + file + " HTTP/1.1\r\n\r\n", 404, false, 0, 0},
      {"GET /5ec7e8" + file + " HTTP/1.1\r\n\r\n", 404, false, 0, 0},
      {"GET /5ec7e" + file + " HTTP/1.1\r\n\r\n", 404, false, 0, 0},
      {"GET /5ec7e7 HTTP/1.1\r\n\r\n", 404, false, 0, 0},
      {"GET /5ec7e7/%2Fetc%2Fpasswd HTTP/1.1\r\n\r\n", 403, false, 0, 0},
      {"POST /5ec7e7" + file + " HTTP/1.1\r\n\r\n", 405, false, 0, 0},
      {"GET\r\n\r\n", 400, false, 0, 0},
  };
  for (const Case& c : cases) {
    bool head_only = false;
    const MediaAnswer answer = answer_http_request(scope, secret, c.request, head_only);
    EXPECT_EQ(answer.status, c.status) << c.request;
    EXPECT_EQ(head_only, c.head_only) << c.request;
    EXPECT_EQ(answer.offset, c.offset) << c.request;
    EXPECT_EQ(answer.length, c.length) << c.request;
    // A refusal must not name a file, whatever the reason for it.
    EXPECT_EQ(answer.file.empty(), c.status >= 400) << c.request;
  }
}

}  // namespace
}  // namespace tovu::desktop::shell
