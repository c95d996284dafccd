#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace tovu::testing {

// An nginx serving a folder on a free loopback port, started as a foreground
// child with its own configuration, logs and temporary folders under `prefix`,
// and stopped when this object goes away. Paths under "/slow/" are sent at
// about 2 MB/s so that a transfer can be interrupted midway.
class NginxServer {
 public:
  NginxServer(std::filesystem::path prefix, std::filesystem::path root);
  ~NginxServer();
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  // False when nginx could not be started; error() says why.
  bool running() const { return pid_ > 0; }
  const std::string& error() const { return error_; }
  // "http://127.0.0.1:PORT".
  std::string base_url() const;
  // One line per request: "<uri> <status> "<Range header>" <body bytes>".
  std::string access_log() const;
  // The log once it holds at least `lines` lines. nginx writes a request's line
  // after its response has gone out, so a client can be done before the line
  // is there; waits about ten seconds at most.
  std::string access_log(size_t lines) const;

 private:
  bool start_on(int port);

  std::filesystem::path prefix_;
  std::filesystem::path root_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::string error_;
};

}  // namespace tovu::testing
