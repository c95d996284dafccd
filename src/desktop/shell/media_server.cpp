/*
 * Serves allowed media over HTTP on the loopback address, under a URL that starts with a random
 * secret. start() opens the listener and hands it to a detached thread; that thread accepts
 * connections and gives each its own detached thread, which reads one request, answers it and
 * closes. answer_http_request does the parsing without a socket and leaves the file and range
 * decisions to answer_media_request. The threads hold the scope by reference, so it has to outlive
 * them.
 */
#include "desktop/shell/media_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <system_error>
#include <thread>

namespace tovu::desktop::shell {

namespace {

constexpr size_t kMaxHead = 16 * 1024;

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

bool same_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Compares every byte, so the time taken tells nothing of the secret.
bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

bool send_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    // send may take only part of the data, so the loop moves on by what was sent. MSG_NOSIGNAL
    // turns a closed peer into an error return, in place of a SIGPIPE that would by default end
    // the process.
    const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<size_t>(sent);
  }
  return true;
}

// The request's head, up to its blank line; empty when it is too long, cut
// off or slow.
std::string read_head(int fd) {
  std::string head;
  char chunk[4096];
  // The whole text is searched each time, since the blank line can be split between two reads.
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (head.size() > kMaxHead) return "";
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return "";
    head.append(chunk, static_cast<size_t>(got));
  }
  return head;
}

void send_body(int fd, const MediaAnswer& answer, int file) {
  char buffer[64 * 1024];
  uint64_t next = answer.offset, left = answer.length;
  while (left > 0) {
    // pread takes its own position, so the file needs no seek: offset 2 and length 4 read bytes 2
    // to 5.
    const ssize_t got =
        ::pread(file, buffer, std::min<uint64_t>(left, sizeof buffer), static_cast<off_t>(next));
    if (got < 0 && errno == EINTR) continue;
    // A file cut short since it was measured ends the body early; the player
    // sees fewer bytes than announced and stops.
    if (got <= 0 || !send_all(fd, buffer, static_cast<size_t>(got))) return;
    next += static_cast<uint64_t>(got);
    left -= static_cast<uint64_t>(got);
  }
}

void serve_connection(const MediaScope& scope, std::string secret, int fd) {
  // A single recv or send that waits 30 seconds fails, so a silent client does not hold the thread
  // and its descriptor for good.
  const timeval limit{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  const std::string request = read_head(fd);
  bool head_only = false;
  MediaAnswer answer = request.empty() ? plain_answer(400, "Bad Request")
                                       : answer_http_request(scope, secret, request, head_only);
  int file = -1;
  // Opened before the head is written, since the status can no longer change after that. HEAD
  // skips the file but keeps the headers, Content-Length among them.
  if (!answer.file.empty() && !head_only) {
    file = ::open(answer.file.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) answer = plain_answer(404, "Not Found");
  }
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", answer.status, answer.reason);
  for (const auto& [name, value] : answer.headers) head += fmt::format("{}: {}\r\n", name, value);
  head += "Cache-Control: no-store\r\nConnection: close\r\n\r\n";
  if (send_all(fd, head.data(), head.size()) && file >= 0) send_body(fd, answer, file);
  if (file >= 0) ::close(file);
  ::close(fd);
}

void accept_loop(const MediaScope& scope, std::string secret, int listener) {
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // Out of descriptors or memory for a moment: try again shortly.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    try {
      // The new thread gets its own copy of the secret and owns fd, which it closes; if no thread
      // starts, the handler closes it here.
      std::thread(serve_connection, std::cref(scope), secret, fd).detach();
    } catch (const std::system_error&) {
      ::close(fd);
    }
  }
}

Result<std::string> random_secret() {
  unsigned char bytes[16];
  size_t filled = 0;
  // getrandom may give fewer bytes than asked for. The 16 bytes become 32 hex digits, which need
  // no encoding in a URL.
  while (filled < sizeof bytes) {
    const ssize_t got = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return wrap_io_error(errno);
    filled += static_cast<size_t>(got);
  }
  std::string hex;
  for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
  return hex;
}

}  // namespace

MediaAnswer answer_http_request(const MediaScope& scope, std::string_view secret,
                                std::string_view request, bool& head_only) {
  const size_t line_end = request.find("\r\n");
  const std::string_view line = request.substr(0, line_end);
  // The first and the last space bound the target; with a single space the two coincide and the
  // line is refused.
  const size_t a = line.find(' '), b = line.rfind(' ');
  if (a == std::string_view::npos || b == a) return plain_answer(400, "Bad Request");
  const std::string_view method = line.substr(0, a), target = line.substr(a + 1, b - a - 1);
  if (method != "GET" && method != "HEAD") return plain_answer(405, "Method Not Allowed");
  head_only = method == "HEAD";

  // "/<secret>/<path>", the query (if any) left aside.
  std::string_view path = target.substr(0, target.find('?'));
  // The length test comes first so that both slashes can be indexed: with a secret of 32 digits
  // the path needs at least 34 characters.
  if (path.size() < secret.size() + 2 || path[0] != '/' ||
      !same_secret(path.substr(1, secret.size()), secret) || path[secret.size() + 1] != '/')
    return plain_answer(404, "Not Found");
  // The slash after the secret stays, as media_path_from_url_path strips one: with the secret "s",
  // "/s/%2Fv%2Fa.mp4" leaves "/%2Fv%2Fa.mp4".
  path.remove_prefix(secret.size() + 1);

  std::optional<std::string_view> range;
  // at stands on the line break before a header line; a later Range header replaces an earlier
  // one.
  for (size_t at = line_end; at != std::string_view::npos && at + 2 < request.size();) {
    const size_t next = request.find("\r\n", at + 2);
    const std::string_view header = request.substr(at + 2, next - at - 2);
    const size_t colon = header.find(':');
    if (colon != std::string_view::npos && same_ignoring_case(header.substr(0, colon), "Range"))
      range = trimmed(header.substr(colon + 1));
    at = next;
  }
  return answer_media_request(scope, path, range);
}

Status<> MediaServer::start() {
  // A set base_url_ marks a running server. It is assigned last, so a failed start can be tried
  // again.
  if (!base_url_.empty()) return {};
  TOVU_ASSIGN(std::string secret, random_secret());
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return wrap_io_error(errno);
  // The port stays 0, so the system picks a free one, and getsockname writes it back into address
  // for the URL.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 16) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    // Saved first, because close may overwrite errno.
    const int error = errno;
    ::close(listener);
    return wrap_io_error(error);
  }
  try {
    std::thread(accept_loop, std::cref(scope_), secret, listener).detach();
  } catch (const std::system_error& e) {
    ::close(listener);
    return error_from_message(fmt::format("failed to spawn thread: {}", e.what()));
  }
  base_url_ = fmt::format("http://127.0.0.1:{}/{}/", ntohs(address.sin_port), secret);
  return {};
}

}  // namespace tovu::desktop::shell
