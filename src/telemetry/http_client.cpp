/*
 * Posts JSON through libcurl and returns the HTTP status, whatever it is; only a refused, failed
 * or abandoned request is an error. create sets the options that hold for every request, and
 * post_json adds the address and body, then drives the transfer in short steps so that a stop flag
 * can end it early. The same easy handle serves each request, so calls on one client must not
 * overlap.
 */
#include "telemetry/http_client.h"

#include <curl/curl.h>

#include <optional>

namespace tovu::telemetry {
namespace {

// How often a request in flight looks at its stop flag.
constexpr int kStopCheckMillis = 20;

// libcurl fails a transfer whose callback reports fewer bytes than it was given, and without a
// callback it would print the body to standard output.
size_t discard_body(char*, size_t size, size_t count, void*) { return size * count; }

bool stopped(const std::atomic<bool>* stop) { return stop != nullptr && stop->load(); }

// https anywhere; plain http only where nothing leaves the machine.
bool allowed_url(const std::string& url) {
  // Whole parsed hosts are compared, so a longer name that merely starts with localhost does not
  // match.
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return false;
  bool allowed = false;
  char* scheme = nullptr;
  char* host = nullptr;
  if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    std::string_view s(scheme), h(host);
    allowed =
        s == "https" || (s == "http" && (h == "127.0.0.1" || h == "[::1]" || h == "localhost"));
  }
  // curl_free accepts null, which is what these hold when an earlier step failed.
  curl_free(scheme);
  curl_free(host);
  curl_url_cleanup(parsed);
  return allowed;
}

}  // namespace

struct HttpClient::Handle {
  CURL* curl = nullptr;
  // Drives the request in steps, so that it can be given up between them.
  CURLM* multi = nullptr;
  curl_slist* headers = nullptr;
  // Also runs when create fails halfway and some members are still null.
  ~Handle() {
    curl_multi_cleanup(multi);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
  }
};

Result<HttpClient> HttpClient::create(std::chrono::milliseconds timeout) {
  auto handle = std::make_shared<Handle>();
  handle->curl = curl_easy_init();
  handle->multi = curl_multi_init();
  handle->headers = curl_slist_append(nullptr, "Content-Type: application/json");
  // No "Expect: 100-continue" pause before larger batches.
  if (handle->headers != nullptr) handle->headers = curl_slist_append(handle->headers, "Expect:");
  if (handle->curl == nullptr || handle->multi == nullptr || handle->headers == nullptr) {
    return error_from_message("cannot create an HTTP client");
  }
  CURL* c = handle->curl;
  // Keeps libcurl from using signals for its timeouts, which do not mix well with several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect could lead to an address allowed_url has not checked, so a 3xx comes back as the
  // status instead.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, handle->headers);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard_body);
  return HttpClient(std::move(handle));
}

Result<long> HttpClient::post_json(const std::string& url, std::string_view body,
                                   const std::atomic<bool>* stop) {
  if (!allowed_url(url)) return error_from_format("refusing to send to {}", url);
  if (stopped(stop)) return error_from_message("upload given up");
  CURL* c = handle_->curl;
  CURLM* multi = handle_->multi;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // libcurl keeps only the pointer, so `body` must outlive the transfer. The size is given
  // separately because a string_view need not end in a zero byte.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  if (CURLMcode m = curl_multi_add_handle(multi, c); m != CURLM_OK) {
    return error_from_message(curl_multi_strerror(m));
  }
  CURLMcode m = CURLM_OK;
  bool given_up = false;
  int running = 1;
  while (m == CURLM_OK) {
    m = curl_multi_perform(multi, &running);
    if (m != CURLM_OK || running == 0) break;
    if (stopped(stop)) {
      given_up = true;
      break;
    }
    // Returns early on network activity and otherwise after 20 ms, so a raised stop flag is
    // noticed even while the server is silent.
    m = curl_multi_poll(multi, nullptr, 0, kStopCheckMillis, nullptr);
  }
  // `m` tells only of failures of the multi handle; the outcome of the request itself arrives as a
  // message.
  std::optional<CURLcode> code;
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
    if (message->msg == CURLMSG_DONE) code = message->data.result;
  }
  // Needed after success and failure alike, or the next call could not add the handle again.
  // Messages are read first, since they do not outlive the removal.
  curl_multi_remove_handle(multi, c);
  if (given_up) return error_from_message("upload given up");
  if (m != CURLM_OK) return error_from_message(curl_multi_strerror(m));
  if (!code) return error_from_message("the request did not finish");
  if (*code != CURLE_OK) return error_from_message(curl_easy_strerror(*code));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

}  // namespace tovu::telemetry
