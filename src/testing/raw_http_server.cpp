/*
 * Serves hand-written HTTP responses to test clients from one background thread. The thread
 * accepts a connection, reads and parses the request head, lets the handler write raw bytes
 * through a RawConnection, then closes it. The stop flag, guarded by the mutex, is shared by the
 * accept loop and by pause(), so destruction ends both.
 */
#include "testing/raw_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>

#include "testing/loopback_socket.h"

namespace tovu::testing {
namespace {

// The cast to unsigned char is needed because std::tolower is undefined for negative values.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Reads up to the blank line that ends the request head; empty on failure.
std::string read_head(int fd) {
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    pollfd p{fd, POLLIN, 0};
    // The limit is 2 s for each wait, so a silent client cannot block the only serving thread for
    // good.
    if (::poll(&p, 1, 2000) <= 0) return {};
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return {};
    head.append(buf, static_cast<size_t>(n));
  }
  return head;
}

RawRequest parse_request(const std::string& head) {
  RawRequest req;
  size_t sp1 = head.find(' ');
  size_t sp2 = head.find(' ', sp1 + 1);
  // "GET /a.bin HTTP/1.1" has its spaces at 3 and 10, which gives "/a.bin". Without two spaces the
  // path stays empty.
  if (sp1 != std::string::npos && sp2 != std::string::npos)
    req.path = head.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t pos = head.find("\r\n");
  while (pos != std::string::npos) {
    size_t next = head.find("\r\n", pos + 2);
    if (next == std::string::npos) break;
    std::string line = head.substr(pos + 2, next - pos - 2);
    // name_size includes the colon: "Range: bytes=0-9" with 6 gives "bytes=0-9". A repeated header
    // overwrites the earlier value.
    auto value = [&line](size_t name_size) {
      std::string v = line.substr(name_size);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      return v;
    };
    if (lower(line).starts_with("range:")) req.range = value(6);
    if (lower(line).starts_with("if-range:")) req.if_range = value(9);
    pos = next;
  }
  return req;
}

}  // namespace

bool RawConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return instead of a SIGPIPE that would end the process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void RawConnection::pause(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    {
      std::unique_lock lock(server_.mutex_);
      // Waits in slices of 20 ms, so that the peer is checked between them while a stop still
      // wakes it at once.
      if (server_.stop_signal_.wait_for(lock, std::chrono::milliseconds(20),
                                        [this] { return server_.stopping_; })) {
        return;
      }
    }
    // A client that gave up ends the pause, so the next request is served.
    pollfd p{fd_, POLLRDHUP, 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) return;
  }
}

RawHttpServer::RawHttpServer(RawHandler handler) : handler_(std::move(handler)) {
  // Binding and listening come before the thread starts, so clients can connect as soon as the
  // constructor returns; they queue until accepted.
  listen_fd_ = bind_loopback_socket(port_);
  ::listen(listen_fd_, 8);
  thread_ = std::thread([this] { serve(); });
}

RawHttpServer::~RawHttpServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stop_signal_.notify_all();
  // Joining waits for a running handler to return, and must precede closing the socket the thread
  // polls.
  thread_.join();
  ::close(listen_fd_);
}

std::string RawHttpServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void RawHttpServer::serve() {
  while (true) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
    }
    pollfd p{listen_fd_, POLLIN, 0};
    // The 100 ms timeout bounds how long an idle server takes to notice stopping_.
    if (::poll(&p, 1, 100) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    handle(fd);
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }
}

void RawHttpServer::handle(int fd) {
  std::string head = read_head(fd);
  if (head.empty()) return;
  // Counted before the handler runs; connections that send no usable head are not counted.
  ++requests_;
  RawConnection conn(fd, *this);
  handler_(parse_request(head), conn);
}

}  // namespace tovu::testing
