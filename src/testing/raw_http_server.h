#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace tovu::testing {

struct RawRequest {
  std::string path;
  // The Range header's value, when sent.
  std::optional<std::string> range;
  // The If-Range header's value, when sent.
  std::optional<std::string> if_range;
};

class RawHttpServer;

// One accepted connection; it is closed when the handler returns.
class RawConnection {
 public:
  RawConnection(int fd, RawHttpServer& server) : fd_(fd), server_(server) {}
  // Writes bytes as they are; false once the peer is gone.
  bool send(std::string_view bytes);
  // Waits up to `limit`, less when the server stops or the peer closes.
  void pause(std::chrono::milliseconds limit);

 private:
  int fd_;
  RawHttpServer& server_;
};

using RawHandler = std::function<void(const RawRequest&, RawConnection&)>;

// A loopback HTTP server that answers each request with whatever bytes its
// handler writes, right or wrong, one connection at a time. It stops, and cuts
// short any pause, when destroyed.
class RawHttpServer {
 public:
  explicit RawHttpServer(RawHandler handler);
  ~RawHttpServer();
  RawHttpServer(const RawHttpServer&) = delete;
  RawHttpServer& operator=(const RawHttpServer&) = delete;

  // "http://127.0.0.1:PORT".
  std::string base_url() const;
  int requests() const { return requests_.load(); }

 private:
  friend class RawConnection;
  void serve();
  void handle(int fd);

  RawHandler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<int> requests_{0};
  std::mutex mutex_;
  std::condition_variable stop_signal_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tovu::testing
