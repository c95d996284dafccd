/*
 * Runs a real nginx as a child process for tests. Each start attempt picks a port, writes a
 * configuration for it, spawns nginx and waits until that very child is listening; only then are
 * the pid and port stored. A stored pid is what marks the server as running and what the
 * destructor kills. The log readers work on the file nginx writes under the prefix.
 */
#include "testing/nginx_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include "testing/loopback_socket.h"
#include "testing/read_file.h"

extern char** environ;

namespace tovu::testing {
namespace {

namespace fs = std::filesystem;

// A port that was free a moment ago; nginx may still lose it to another
// program, which start_on reports and the constructor retries.
int pick_free_port() {
  // Closing the socket frees the port for nginx to bind; only the number is kept.
  int port = 0;
  ::close(bind_loopback_socket(port));
  return port;
}

bool accepts_connections(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

// Tries up to five ports and stops at the first success. After five failures the object still
// exists, with running() false and error() holding the last reason.
NginxServer::NginxServer(fs::path prefix, fs::path root)
    : prefix_(std::move(prefix)), root_(std::move(root)) {
  for (int attempt = 0; attempt < 5 && !running(); ++attempt) start_on(pick_free_port());
}

// With master_process off there are no separate workers, so killing this one pid stops the server;
// waitpid then reaps it.
NginxServer::~NginxServer() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

std::string NginxServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string NginxServer::access_log() const { return read_file(prefix_ / "access.log"); }

std::string NginxServer::access_log(size_t lines) const {
  std::string log = access_log();
  // 500 rounds of 20 ms make the ten seconds. On timeout the log is returned as it is, with fewer
  // lines than asked for.
  for (int i = 0; i < 500 && static_cast<size_t>(std::count(log.begin(), log.end(), '\n')) < lines;
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    log = access_log();
  }
  return log;
}

bool NginxServer::start_on(int port) {
  fs::create_directories(prefix_ / "tmp");
  const std::string p = prefix_.string();
  const fs::path conf = prefix_ / "nginx.conf";
  {
    // The inner block closes the stream, so the configuration is flushed to disk before nginx
    // reads it.
    std::ofstream out(conf, std::ios::trunc);
    // "daemon off" keeps nginx in the spawned process, so the pid in its pid file equals the one
    // posix_spawnp gives.
    out << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
        << "pid " << p << "/nginx.pid;\nerror_log " << p << "/error.log warn;\n"
        << "events { worker_connections 32; }\n"
        << "http {\n"
        << "  log_format requests '$request_uri $status \"$http_range\" $body_bytes_sent';\n"
        << "  access_log " << p << "/access.log requests;\n"
        << "  client_body_temp_path " << p << "/tmp/body;\n"
        << "  proxy_temp_path " << p << "/tmp/proxy;\n"
        << "  fastcgi_temp_path " << p << "/tmp/fastcgi;\n"
        << "  uwsgi_temp_path " << p << "/tmp/uwsgi;\n"
        << "  scgi_temp_path " << p << "/tmp/scgi;\n"
        << "  default_type application/octet-stream;\n"
        << "  server {\n"
        << "    listen 127.0.0.1:" << port << ";\n"
        << "    root " << root_.string() << ";\n"
        << "    location /slow/ { limit_rate 2m; }\n"
        << "  }\n"
        << "}\n";
  }
  std::vector<std::string> args{"nginx", "-p", p, "-c", conf.string(), "-e", p + "/error.log"};
  std::vector<char*> argv;
  // argv points into the strings of args, which must therefore stay unchanged until the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Removes what an earlier attempt left, so that the wait below reads only a new pid file.
  fs::remove(prefix_ / "nginx.pid");
  pid_t pid = -1;
  // Debian puts nginx in /usr/sbin, which a user's PATH may lack.
  const char* program = fs::exists("/usr/sbin/nginx") ? "/usr/sbin/nginx" : "nginx";
  if (::posix_spawnp(&pid, program, nullptr, nullptr, argv.data(), environ) != 0) {
    error_ = "nginx could not be started";
    return false;
  }
  // nginx writes its pid file only once it listens, so a port another program
  // holds is not taken for ours. The wait is bounded; a child that ends has
  // failed.
  for (int i = 0; i < 200; ++i) {
    // The leading "0" lets a missing or still empty file parse as 0, where std::stoi would throw;
    // "0123" still reads as 123.
    if (std::stoi("0" + read_file(prefix_ / "nginx.pid")) == pid && accepts_connections(port)) {
      pid_ = pid;
      port_ = port;
      return true;
    }
    if (::waitpid(pid, nullptr, WNOHANG) == pid) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  error_ = "nginx did not start: " + read_file(prefix_ / "error.log");
  return false;
}

}  // namespace tovu::testing
