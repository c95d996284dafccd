/*
 * Tests version parsing and comparison directly, then the whole check against a local HTTP server
 * whose address is put into QUILLMERE_API_BASE. In the fixture a test sets a raw response, the
 * server's handler sends it, and check() reduces the outcome to one string, either the JSON reply
 * or the error text. The mutex guards the response, the drip and the recorded target, which the
 * test and the handler share.
 */
#include "desktop/update_check.h"

#include <gtest/gtest.h>

#include <mutex>

#include "common/json_writer.h"
#include "desktop/version.h"
#include "testing/raw_http_server.h"
#include "testing/scoped_env.h"

namespace tovu::desktop {
namespace {

using namespace std::chrono_literals;

// Blanks around the text, leading zeros and a plus sign are accepted; blanks inside, a minus sign
// and suffixes are not. 18446744073709551615 is the largest 64-bit value, so one more must be
// rejected and not wrap to 0.
TEST(ParseVersion, AcceptsThreeUnsignedNumbersOnly) {
  const struct {
    const char* text;
    std::optional<Version> expected;
  } cases[] = {
      {"1.2.3", Version{1, 2, 3}},
      {" \t1.2.3\n", Version{1, 2, 3}},
      {"01.2.+3", Version{1, 2, 3}},
      {"18446744073709551615.0.0", Version{UINT64_MAX, 0, 0}},
      {"18446744073709551616.0.0", std::nullopt},
      {"v1.2.3", std::nullopt},
      {"1.2", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"1.2.3-beta", std::nullopt},
      {"1..3", std::nullopt},
      {"-1.2.3", std::nullopt},
      {"1.+.3", std::nullopt},
      {"1. 2.3", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_version(c.text), c.expected) << c.text;
}

// The expected flags hold only while kAppVersion is 0.7.0, so a new version means new rows. As
// text "0.10.0" would sort before "0.7.0"; as numbers it is newer.
TEST(CompareUpdate, ComparesNumbersNotText) {
  const struct {
    std::optional<std::string> latest;
    std::optional<std::string> min_supported;
    bool available;
    bool required;
  } cases[] = {
      {"0.7.0", "0.7.0", false, false}, {"0.10.0", std::nullopt, true, false},
      {"0.7.0", "0.7.1", false, true},  {"v0.8.0", std::nullopt, false, false},
      {"0.6.9", "0.1.0", false, false}, {std::nullopt, std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    UpdateManifest m;
    m.latest = c.latest;
    m.minSupported = c.min_supported;
    UpdateCheck check = compare_update(m, kAppVersion);
    EXPECT_EQ(check.updateAvailable, c.available) << c.latest.value_or("-");
    EXPECT_EQ(check.updateRequired, c.required) << c.latest.value_or("-");
    // The text is passed on even when it does not parse, as with "v0.8.0".
    EXPECT_EQ(check.latest, c.latest);
  }
  // With an own version that does not parse, even 9.9.9 is no update.
  EXPECT_FALSE(compare_update({"9.9.9", "9.9.9", {}, {}}, "seven").updateAvailable);
}

// Answers the update request with whatever the test has set, recording the
// request target.
class UpdateServerTest : public ::testing::Test {
 protected:
  // Sets both values under one lock, so the handler cannot pair a new response with an old drip.
  // Leaving `drip` out switches dripping off again.
  void answer(std::string response, std::chrono::milliseconds drip = 0ms) {
    std::lock_guard lock(mutex_);
    response_ = std::move(response);
    drip_ = drip;
  }
  void answer_json(const std::string& body) {
    answer("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  }
  std::string target() {
    std::lock_guard lock(mutex_);
    return target_;
  }
  // The "error: " prefix lets a test compare success and failure through the same string.
  std::string check() {
    auto result = check_updates_body(1s);
    return result ? json_compact(update_check_json(*result))
                  : "error: " + result.error().chain_text();
  }

  testing::RawHttpServer server{[this](const testing::RawRequest& r, testing::RawConnection& c) {
    std::string response;
    std::chrono::milliseconds drip;
    {
      // Copies under the lock and releases it before pausing or sending, so a slow answer does not
      // block answer() or target().
      std::lock_guard lock(mutex_);
      target_ = r.path;
      response = response_;
      drip = drip_;
    }
    // An empty response stands for a silent server: the pause of 5 s outlasts the 1 s timeout of
    // check().
    if (response.empty()) {
      c.pause(5s);
    } else if (drip > 0ms) {
      // The head at once, then the body a byte at a time.
      const size_t body = response.find("\r\n\r\n") + 4;
      // Stops as soon as a send fails, since a client that gave up closes the connection.
      bool open = c.send(response.substr(0, body));
      for (size_t i = body; open && i < response.size(); ++i) {
        c.pause(drip);
        open = c.send(response.substr(i, 1));
      }
    } else {
      c.send(response);
    }
  }};

  // Has to stay below `server`, whose address it needs when it is constructed.
  testing::ScopedEnv base{"QUILLMERE_API_BASE", server.base_url().c_str()};
  std::mutex mutex_;
  std::string response_;
  std::chrono::milliseconds drip_{0};
  std::string target_;
};

// Members missing from the manifest come back as null, unknown ones such as "extra" are dropped,
// and minSupported shows up only through updateRequired. The last row has blanks around an empty
// object, which is still a valid manifest.
TEST_F(UpdateServerTest, RepliesWithTheManifestAndBothFlags) {
  const struct {
    const char* body;
    const char* reply;
  } cases[] = {
      {R"({"latest":"0.8.0","url":"https://quillmere.example/tovu","notes":"faster","minSupported":"0.7.0"})",
       R"({"latest":"0.8.0","url":"https://quillmere.example/tovu","notes":"faster","updateAvailable":true,"updateRequired":false})"},
      {R"({"latest":"0.7.0","minSupported":"0.7.0"})",
       R"({"latest":"0.7.0","url":null,"notes":null,"updateAvailable":false,"updateRequired":false})"},
      {R"({"latest":"0.6.0","minSupported":"0.5.0","notes":null,"extra":{"any":[1]}})",
       R"({"latest":"0.6.0","url":null,"notes":null,"updateAvailable":false,"updateRequired":false})"},
      {R"({"latest":"1.0.0","minSupported":"0.9.0"})",
       R"({"latest":"1.0.0","url":null,"notes":null,"updateAvailable":true,"updateRequired":true})"},
      {" {} ",
       R"({"latest":null,"url":null,"notes":null,"updateAvailable":false,"updateRequired":false})"},
  };
  for (const auto& c : cases) {
    answer_json(c.body);
    EXPECT_EQ(check(), c.reply) << c.body;
  }
  // Holds the target of the last request.
  EXPECT_EQ(target(), "/api/updates/tovu?platform=linux");
}

// The texts name the built-in host although the requests go to the local server. Status 599 has no
// known phrase, and the server's own "Odd" is not repeated.
TEST_F(UpdateServerTest, FailuresNameTheServiceHost) {
  const std::string unexpected =
      "error: unexpected response from api.quillmere.example: error decoding response body";
  const struct {
    std::string response;
    std::string reply;
  } cases[] = {
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n",
       "error: update check failed (404 Not Found)"},
      {"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n",
       "error: update check failed (503 Service Unavailable)"},
      {"HTTP/1.1 599 Odd\r\nContent-Length: 0\r\n\r\n",
       "error: update check failed (599 <unknown status code>)"},
  };
  for (const auto& c : cases) {
    answer(c.response);
    EXPECT_EQ(check(), c.reply);
  }
  // In turn: not JSON, a member that is not a string, a member given twice, text after the object,
  // and an empty body.
  for (const char* body :
       {"<html><body>hello</body></html>", R"({"latest":7})",
        R"({"latest":"1.0.0","latest":"2.0.0"})", R"({"url":"x"} trailing)", ""}) {
    answer_json(body);
    EXPECT_EQ(check(), unexpected) << body;
  }
}

// A manifest is a few short texts: a huge answer would fill the memory, and a
// slow one hold a thread of the task runtime that downloads share.
TEST_F(UpdateServerTest, AnOversizedOrDrippingAnswerIsRefused) {
  // 2 << 20 is 2097152 bytes, twice the limit.
  const std::string big = R"({"notes":")" + std::string(2 << 20, 'x') + R"("})";
  const std::string too_large =
      "error: unexpected response from api.quillmere.example: the answer is larger than 1 MiB";
  answer_json(big);
  EXPECT_EQ(check(), too_large);
  // Without a Content-Length the head gives nothing to refuse, so this one must be caught while
  // counting chunks.
  answer("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + big);
  EXPECT_EQ(check(), too_large);

  // These 47 bytes take about 4.7 s at 100 ms each. No silence comes near the 1 s stall timeout,
  // so only the deadline for the whole check can end it.
  const std::string slow = R"({"latest":"0.8.0","notes":"one byte at a time"})";
  answer("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(slow.size()) + "\r\n\r\n" + slow,
         100ms);
  const std::string reply = check();
  // The head did arrive, so this is an unexpected response and not an unreachable host; the rest
  // of the text comes from the HTTP layer and is left open.
  EXPECT_TRUE(reply.starts_with("error: unexpected response from api.quillmere.example: "))
      << reply;
}

TEST_F(UpdateServerTest, ASilentServerTimesOut) {
  answer("");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(check().starts_with("error: could not reach api.quillmere.example: "));
  // The server stays silent for 5 s, so finishing sooner shows that the client's own timeout ended
  // the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(UpdateCheck, UnreachableOrMalformedBasesCannotBeReached) {
  // One base is a well-formed address where no server is expected to listen, the other cannot be
  // parsed; both must give the same kind of error.
  for (const char* base : {"http://127.0.0.1:1", "not a url"}) {
    testing::ScopedEnv env("QUILLMERE_API_BASE", base);
    auto result = check_updates_body(1s);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().chain_text().starts_with("could not reach api.quillmere.example: "))
        << result.error().chain_text();
  }
}

TEST(UpdateCheck, ApiBaseIsTakenUnchanged) {
  {
    testing::ScopedEnv env("QUILLMERE_API_BASE", "http://127.0.0.1:9/");
    // The slash at the end of the base is kept, hence the two slashes before "api".
    EXPECT_EQ(update_url(api_base()), "http://127.0.0.1:9//api/updates/tovu?platform=linux");
  }
  testing::ScopedEnv unset("QUILLMERE_API_BASE", nullptr);
  // With the variable unset, the built-in base is used.
  EXPECT_EQ(api_base(), "https://api.quillmere.example");
}

}  // namespace
}  // namespace tovu::desktop
