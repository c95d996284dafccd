#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tovu::telemetry {

// A blocking HTTP client for JSON uploads. Plain http is allowed only to the
// loopback host; every other address must use https. Redirects are not
// followed and response bodies are never read.
class HttpClient {
 public:
  // A client whose requests give up after `timeout`.
  static Result<HttpClient> create(std::chrono::milliseconds timeout);

  // POSTs `body` with the content type "application/json". The status of any
  // response that came, or the failure when none came. When `stop` is given,
  // the request is given up within a few milliseconds of it turning true
  // (and not started when it is true already).
  Result<long> post_json(const std::string& url, std::string_view body,
                         const std::atomic<bool>* stop = nullptr);

 private:
  struct Handle;
  explicit HttpClient(std::shared_ptr<Handle> handle) : handle_(std::move(handle)) {}

  std::shared_ptr<Handle> handle_;
};

}  // namespace tovu::telemetry
