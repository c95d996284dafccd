#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tovu::testing {

// An HTTP server on 127.0.0.1 that answers every POST with a set status and
// records what it was sent, as soon as it arrives. It can hold its answers
// back, as a slow server does. It serves until it is destroyed.
class RecordingServer {
 public:
  struct Request {
    std::string path;
    std::string content_type;
    std::string body;
  };

  explicit RecordingServer(int status = 200) : status_(status) {
    server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::unique_lock guard(lock_);
      requests_.push_back({req.path, req.get_header_value("Content-Type"), req.body});
      arrived_.notify_all();
      released_.wait_for(guard, hold_limit_, [&] { return !held_; });
      res.status = status_;
      if (!location_.empty()) res.set_header("Location", location_);
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 1000 && !server_.is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~RecordingServer() {
    release();
    server_.stop();
    thread_.join();
  }
  RecordingServer(const RecordingServer&) = delete;
  RecordingServer& operator=(const RecordingServer&) = delete;

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void set_status(int status) {
    std::lock_guard guard(lock_);
    status_ = status;
  }

  // Answers with this "Location" header from now on.
  void set_location(std::string location) {
    std::lock_guard guard(lock_);
    location_ = std::move(location);
  }

  // Holds every answer back until release(), each at most `limit`.
  void hold(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::lock_guard guard(lock_);
    held_ = true;
    hold_limit_ = limit;
  }
  void release() {
    std::lock_guard guard(lock_);
    held_ = false;
    released_.notify_all();
  }

  std::vector<Request> requests() const {
    std::lock_guard guard(lock_);
    return requests_;
  }

  // Waits at most `limit` until `count` requests have come.
  bool wait_for(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock guard(lock_);
    return arrived_.wait_for(guard, limit, [&] { return requests_.size() >= count; });
  }

 private:
  httplib::Server server_;
  mutable std::mutex lock_;
  std::condition_variable arrived_;
  std::condition_variable released_;
  std::vector<Request> requests_;
  int status_;
  std::string location_;
  bool held_ = false;
  std::chrono::milliseconds hold_limit_{0};
  int port_ = 0;
  std::thread thread_;
};

}  // namespace tovu::testing
