/*
 * Runs HttpClient against a local recording server to pin down which addresses are refused, what
 * status comes back and how a request ends early. The server's list of requests is the second
 * witness: it shows that a refused address sent nothing, that a redirect caused no second request
 * and that a stopped upload was not started.
 */
#include "telemetry/http_client.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "testing/recording_server.h"

namespace tovu::telemetry {
namespace {

using namespace std::chrono_literals;

TEST(HttpClient, SendsOnlyOverHttpsOrToThisMachine) {
  testing::RecordingServer server(204);
  // The last colon of the base address starts the port and stays in `port`, giving text like
  // ":8080" that can follow a host.
  const std::string port = server.base().substr(server.base().rfind(':'));
  auto client = HttpClient::create(2s);
  ASSERT_TRUE(client);
  // Another loopback address and names that merely begin like a loopback host are refused too.
  for (const std::string& url : std::vector<std::string>{
           "http://127.0.0.2" + port + "/api/telemetry",
           "http://10.1.2.3" + port + "/api/telemetry",
           "http://localhost.example" + port + "/api/telemetry",
           "http://127.0.0.1.example" + port + "/api/telemetry",
           "ftp://127.0.0.1" + port + "/api/telemetry",
           std::string("file:///etc/passwd"),
           std::string("127.0.0.1") + port,
       }) {
    auto sent = client->post_json(url, "{}");
    ASSERT_FALSE(sent) << url;
    EXPECT_EQ(sent.error().chain_text(), "refusing to send to " + url);
  }
  EXPECT_TRUE(server.requests().empty());
  auto sent = client->post_json(server.base() + "/api/telemetry", "{}");
  ASSERT_TRUE(sent) << sent.error().chain_text();
  EXPECT_EQ(*sent, 204);
}

TEST(HttpClient, RedirectsAreNotFollowed) {
  testing::RecordingServer server(307);
  server.set_location(server.base() + "/elsewhere");
  auto sent = HttpClient::create(2s).value().post_json(server.base() + "/api/telemetry", "{}");
  ASSERT_TRUE(sent) << sent.error().chain_text();
  EXPECT_EQ(*sent, 307);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].path, "/api/telemetry");
}

// A server that does not answer costs at most the time-out, and an exit gives
// the upload up at once.
TEST(HttpClient, GivesUpAfterItsTimeOutOrWhenStopped) {
  testing::RecordingServer server;
  server.hold(5s);
  auto sent = HttpClient::create(200ms).value().post_json(server.base() + "/a", "{}");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().chain_text(), "Timeout was reached");

  std::atomic<bool> stop{false};
  std::thread stopper([&] {
    // The request to /a counts as the first, so the flag turns true once /b has arrived and the
    // upload is given up midway.
    server.wait_for(2);
    stop = true;
  });
  sent = HttpClient::create(30s).value().post_json(server.base() + "/b", "{}", &stop);
  stopper.join();
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().chain_text(), "upload given up");
  // `stop` is still true, so /c must not become a third request.
  sent = HttpClient::create(30s).value().post_json(server.base() + "/c", "{}", &stop);
  ASSERT_FALSE(sent);
  EXPECT_EQ(server.requests().size(), 2u);
}

}  // namespace
}  // namespace tovu::telemetry
