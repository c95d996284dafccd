#include "desktop/worker/http_get.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <mutex>

namespace tovu::desktop::worker {
namespace {

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool header_is(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':') return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = line[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != name[i]) return false;
  }
  return true;
}

std::string_view header_value(std::string_view line, size_t name_size) {
  std::string_view v = line.substr(name_size + 1);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() &&
         (v.back() == '\r' || v.back() == '\n' || v.back() == ' ' || v.back() == '\t'))
    v.remove_suffix(1);
  return v;
}

bool is_followed_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

using Clock = std::chrono::steady_clock;

struct Transfer {
  Transfer(HttpReceiver& r, const HttpGetOptions& o) : receiver(r), options(o) {}

  HttpReceiver& receiver;
  const HttpGetOptions& options;
  const Clock::time_point started = Clock::now();
  Clock::time_point last_activity = started;
  curl_off_t last_received = 0;
  bool stalled = false;
  bool head_late = false;
  bool too_slow = false;
  HttpHead head;
  bool has_location = false;
  bool head_delivered = false;
  bool stopped = false;
  bool aborted = false;
  // Body bytes in all, and at the start of the current rate window.
  uint64_t body_bytes = 0;
  uint64_t window_bytes = 0;
  Clock::time_point window_start;

  bool deliver_head() {
    head_delivered = true;
    window_start = Clock::now();
    if (!receiver.on_head(head)) stopped = true;
    return !stopped;
  }

  // Whether the window that has just run out brought too little.
  bool below_min_rate(Clock::time_point now) {
    if (now - window_start < options.rate_window) return false;
    const uint64_t wanted = options.min_rate * static_cast<uint64_t>(options.rate_window.count());
    if (body_bytes - window_bytes < wanted) return true;
    window_start = now;
    window_bytes = body_bytes;
    return false;
  }

  // Headers of every response arrive here, redirects and interim ones included;
  // the head of the response whose body follows is the one handed on.
  bool on_header_line(std::string_view line) {
    if (line.starts_with("HTTP/")) {
      head = HttpHead{};
      has_location = false;
      size_t sp = line.find(' ');
      if (sp != std::string_view::npos)
        head.status = std::strtol(line.data() + sp + 1, nullptr, 10);
    } else if (line == "\r\n" || line == "\n") {
      if (head.status < 200) return true;
      if (is_followed_redirect(head.status) && has_location) return true;
      return deliver_head();
    } else if (header_is(line, "content-length")) {
      std::string v(header_value(line, 14));
      char* end = nullptr;
      unsigned long long n = std::strtoull(v.c_str(), &end, 10);
      if (!v.empty() && *end == '\0' && v.front() != '-') head.content_length = n;
    } else if (header_is(line, "content-range")) {
      head.content_range = std::string(header_value(line, 13));
    } else if (header_is(line, "location")) {
      has_location = true;
    } else if (header_is(line, "etag")) {
      head.etag = std::string(header_value(line, 4));
    } else if (header_is(line, "last-modified")) {
      head.last_modified = std::string(header_value(line, 13));
    }
    return true;
  }
};

size_t header_callback(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->last_activity = Clock::now();
  // Trailers after the body change nothing.
  if (t->head_delivered) return t->stopped ? 0 : size * count;
  return t->on_header_line(std::string_view(data, size * count)) ? size * count : 0;
}

size_t write_callback(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (!t->head_delivered && !t->deliver_head()) return 0;
  if (t->stopped) return 0;
  if (!t->receiver.on_chunk(std::string_view(data, size * count))) {
    t->stopped = true;
    return 0;
  }
  t->body_bytes += size * count;
  return size * count;
}

// Called about once a second even while nothing arrives.
int progress_callback(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->options.should_abort && t->options.should_abort()) {
    t->aborted = true;
    return 1;
  }
  auto now = Clock::now();
  // Neither header lines nor body bytes one at a time keep a transfer alive
  // for ever.
  if (!t->head_delivered && now - t->started >= t->options.head_timeout) {
    t->head_late = true;
    return 1;
  }
  if (received != t->last_received) {
    t->last_received = received;
    t->last_activity = now;
  } else if (now - t->last_activity >= t->options.stall_timeout) {
    t->stalled = true;
    return 1;
  }
  if (t->head_delivered && t->below_min_rate(now)) {
    t->too_slow = true;
    return 1;
  }
  return 0;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

}  // namespace

HttpOutcome http_get(const std::string& url, const HttpGetOptions& options,
                     HttpReceiver& receiver) {
  init_curl_once();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return {HttpOutcome::End::kRequestFailed, "the HTTP client could not be created"};
  Transfer transfer(receiver, options);
  char error_text[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // A redirect must not drop the download to an unencrypted connection.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(options.connect_timeout.count()));
  if (options.deadline) {
    curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(options.deadline->count()));
  }
  std::string range;
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);
  if (options.range_from) {
    range = std::to_string(*options.range_from) + "-";
    curl_easy_setopt(c, CURLOPT_RANGE, range.c_str());
    if (options.if_range) {
      headers.reset(curl_slist_append(nullptr, ("If-Range: " + *options.if_range).c_str()));
      curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    }
  }
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, header_callback);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_callback);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, progress_callback);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);

  CURLcode rc = curl_easy_perform(c);
  if (transfer.stopped) return {HttpOutcome::End::kStopped, {}};
  if (transfer.aborted) return {HttpOutcome::End::kAborted, {}};
  if (transfer.too_slow) {
    const std::string rate = options.min_rate % 1024 == 0
                                 ? std::to_string(options.min_rate / 1024) + " KiB"
                                 : std::to_string(options.min_rate) + " bytes";
    return {HttpOutcome::End::kTooSlow, "the server sent less than " + rate + " a second for " +
                                            std::to_string(options.rate_window.count()) +
                                            " seconds"};
  }
  if (rc != CURLE_OK) {
    std::string description =
        transfer.head_late ? "the server did not answer within " +
                                 std::to_string(options.head_timeout.count()) + " seconds"
        : transfer.stalled
            ? "nothing arrived for " + std::to_string(options.stall_timeout.count()) + " seconds"
        : error_text[0] != '\0' ? error_text
                                : curl_easy_strerror(rc);
    auto end =
        transfer.head_delivered ? HttpOutcome::End::kBodyFailed : HttpOutcome::End::kRequestFailed;
    return {end, std::move(description)};
  }
  // Every whole answer has a blank line after its head, so a transfer that ends
  // without one was cut off, whatever the client makes of it.
  if (!transfer.head_delivered) {
    return {HttpOutcome::End::kRequestFailed,
            "the connection closed before the server's answer was complete"};
  }
  return {HttpOutcome::End::kComplete, {}};
}

}  // namespace tovu::desktop::worker
