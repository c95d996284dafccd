#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tovu::desktop::worker {

// The head of the response whose body a GET delivers (after any redirects).
struct HttpHead {
  long status = 0;
  std::optional<uint64_t> content_length;
  std::optional<std::string> content_range;
  // The validators that tell one version of the file from another.
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;
};

// Receives one response as it streams in.
class HttpReceiver {
 public:
  virtual ~HttpReceiver() = default;
  // Called once, before any body; false ends the transfer.
  virtual bool on_head(const HttpHead& head) = 0;
  // Called for each piece of the body in order; false ends the transfer.
  virtual bool on_chunk(std::string_view data) = 0;
};

struct HttpGetOptions {
  // Asks for the body from this byte on ("Range: bytes=N-").
  std::optional<uint64_t> range_from;
  // With range_from: the validator of the version the earlier bytes came
  // from ("If-Range"), so that a changed file comes whole instead.
  std::optional<std::string> if_range;
  std::chrono::seconds connect_timeout{30};
  // Nothing received for this long fails the transfer.
  std::chrono::seconds stall_timeout{60};
  // The response head (after any redirects) not complete this long after the
  // start fails the request, however its lines trickle in.
  std::chrono::seconds head_timeout{60};
  // The body arriving at less than min_rate bytes a second, measured over
  // windows of rate_window, fails the transfer.
  uint64_t min_rate = 1024;
  std::chrono::seconds rate_window{60};
  // The whole transfer taking longer fails it.
  std::optional<std::chrono::seconds> deadline;
  // Polled while the transfer waits or runs; true abandons it.
  std::function<bool()> should_abort;
};

struct HttpOutcome {
  enum class End {
    // The whole body was delivered.
    kComplete,
    // The receiver ended the transfer.
    kStopped,
    // should_abort asked to stop.
    kAborted,
    // No response head arrived (connection, redirect or time-out failure).
    kRequestFailed,
    // The body broke off after the head.
    kBodyFailed,
    // The body came slower than the minimum rate.
    kTooSlow,
  };
  End end = End::kComplete;
  // The client's description of a failure.
  std::string description;
};

// A GET that follows redirects only to https addresses and never goes through
// a proxy for this machine's own addresses.
HttpOutcome http_get(const std::string& url, const HttpGetOptions& options, HttpReceiver& receiver);

}  // namespace tovu::desktop::worker
