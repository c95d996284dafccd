/*
 * Checks the shell's rules that need no window: the built-in configuration, the pattern for
 * addresses that may be opened, the single answer of an InvokeReply and the JSON of a self-test
 * drop.
 */
#include <gtest/gtest.h>

#include <thread>

#include "common/json_writer.h"
#include "desktop/shell/app_config.h"
#include "desktop/shell/dev_drop.h"
#include "desktop/shell/invoke_reply.h"
#include "desktop/shell/url_pattern.h"

namespace tovu::desktop::shell {
namespace {

TEST(AppConfig, NamesTheWindowAndItsPolicies) {
  AppConfig config = build_app_config_on_large_stack();
  EXPECT_EQ(config.identifier, "com.quillmere.tovu");
  EXPECT_EQ(config.version, "0.7.0");
  EXPECT_EQ(config.window.label, "main");
  EXPECT_EQ(config.window.title, "Quillmere Tovu");
  EXPECT_EQ(config.window.width, 1020);
  EXPECT_EQ(config.window.min_height, 520);
  EXPECT_EQ(config.content_security_policy,
            "default-src 'self'; style-src 'self' 'unsafe-inline'; media-src 'self' tovu-media: "
            "http://tovu-media.localhost https://tovu-media.localhost http://127.0.0.1:*");
  EXPECT_EQ(config.open_url_pattern, "https://quillmere.example/*");
}

TEST(UrlPattern, OpensOnlyTheMakersSite) {
  const std::string_view pattern = "https://quillmere.example/*";
  for (auto url : {"https://quillmere.example/", "https://quillmere.example/help?x=1"})
    EXPECT_TRUE(url_matches_pattern(url, pattern)) << url;
  // Each of these breaks the literal part before the star: no slash after the host, another
  // scheme, a longer host, the site's address not at the start, capitals in the scheme, a
  // different address altogether, or no text.
  for (auto url :
       {"https://quillmere.example", "http://quillmere.example/",
        "https://quillmere.example.evil.test/", "https://evil.test/https://quillmere.example/",
        "HTTPS://quillmere.example/", "file:///etc/passwd", ""})
    EXPECT_FALSE(url_matches_pattern(url, pattern)) << url;
  // The star has to take "XcdY": stopping at the first "cd" would leave "Ycd" over.
  EXPECT_TRUE(url_matches_pattern("abXcdYcd", "ab*cd"));
  // Both stars may match nothing.
  EXPECT_TRUE(url_matches_pattern("a", "*a*"));
  // The text after the last star must end the address, and here an "x" follows it.
  EXPECT_FALSE(url_matches_pattern("abcdx", "ab*cd"));
}

TEST(InvokeReply, SettlesExactlyOnce) {
  std::vector<std::pair<bool, std::string>> settled;
  auto record = [&](bool ok, std::string text) { settled.emplace_back(ok, std::move(text)); };
  {
    InvokeReply reply(record);
    // The first answer wins; the two after it leave no entry in `settled`.
    reply.resolve(JsonValue::Array{JsonValue("es"), JsonValue(1)});
    reply.reject("late");
    reply.resolve(nullptr);
  }
  {
    InvokeReply reply(record);
    // Both objects are destroyed at the end of this block, yet only one entry may come of it: a
    // moved-from reply owes no answer.
    InvokeReply moved(std::move(reply));
    moved.reject("could not write x");
  }
  // Dropped unanswered, here after crossing to another thread.
  {
    InvokeReply reply(record);
    // Joining keeps the other thread's write to `settled` from overlapping the comparison below.
    std::thread([r = std::move(reply)]() mutable { (void)r; }).join();
  }
  EXPECT_EQ(settled, (std::vector<std::pair<bool, std::string>>{
                         {true, R"(["es",1])"},
                         {false, "could not write x"},
                         {false, "the command ended without an answer"}}));
}

TEST(DevDrop, CarriesTheOnePathAndTheDownloadFlag) {
  EXPECT_EQ(json_compact(dev_drop_payload(false, "/v/a b.mp4")),
            R"({"autoDownload":false,"paths":["/v/a b.mp4"]})");
  // An empty path still makes a list of one entry, not an empty list.
  EXPECT_EQ(json_compact(dev_drop_payload(true, "")), R"({"autoDownload":true,"paths":[""]})");
}

}  // namespace
}  // namespace tovu::desktop::shell
