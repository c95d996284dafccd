#include "desktop/worker/http_status.h"

#include <gtest/gtest.h>

#include "desktop/worker/download_config.h"

namespace tovu::desktop::worker {
namespace {

TEST(HttpStatus, ReasonPhrases) {
  EXPECT_EQ(status_with_reason(404), "404 Not Found");
  EXPECT_EQ(status_with_reason(416), "416 Range Not Satisfiable");
  EXPECT_EQ(status_with_reason(503), "503 Service Unavailable");
  EXPECT_EQ(status_with_reason(413), "413 Content Too Large");
  EXPECT_EQ(status_with_reason(422), "422 Unprocessable Content");
  EXPECT_EQ(status_with_reason(599), "599");
}

TEST(HttpStatus, ContentRanges) {
  auto r = parse_content_range("bytes 100-999/1000");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, 100u);
  EXPECT_EQ(r->last, 999u);
  EXPECT_EQ(r->complete_length, 1000u);
  r = parse_content_range("bytes 5-9/*");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->complete_length);
  for (const char* bad : {"bytes 9-5/10", "bytes 0-10/10", "bytes -5/10", "items 0-1/2",
                          "bytes 0-1", "bytes */10", "bytes 1-2/x"}) {
    EXPECT_FALSE(parse_content_range(bad)) << bad;
  }
  EXPECT_EQ(parse_unsatisfied_range("bytes */1000"), 1000u);
  EXPECT_FALSE(parse_unsatisfied_range("bytes 0-1/1000"));
}

TEST(DownloadBase, HttpsEverywhereAndPlainHttpOnlyOnThisMachine) {
  for (const char* ok :
       {"https://models.example", "HTTPS://models.example", "http://127.0.0.1:8080",
        "http://localhost/files", "http://[::1]:99", "http://user@127.0.0.1/files"}) {
    EXPECT_TRUE(check_download_base(ok).ok()) << ok;
  }
  for (const char* refused :
       {"http://models.example", "http://127.0.0.1.example.com", "http://localhost@models.example",
        "http://127.0.0.1:x@example.invalid/good", "http://127.0.0.1:8080@example.invalid",
        "ftp://127.0.0.1", "127.0.0.1", ""}) {
    auto r = check_download_base(refused);
    ASSERT_FALSE(r.ok()) << refused;
    EXPECT_EQ(r.error().chain_text(),
              "download refused: the model download base is not an https address: " +
                  std::string(refused));
  }
}

}  // namespace
}  // namespace tovu::desktop::worker
