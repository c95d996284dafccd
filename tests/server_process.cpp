/*
 * Starts a program with its three standard streams on pipes and lets the caller talk to it or run
 * it to its end. The constructor spawns the child and keeps the parent's pipe ends. read_line and
 * wait_for_exit both poll the two output pipes and append to the same buffers, so lines already
 * handed out still appear in output(). A descriptor of -1 marks a closed stream throughout, and
 * run_with_input combines these steps for a one-shot run.
 */
#include "server_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace tovu::testing {
namespace {

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Reads what is there; false at the end of the stream.
bool drain(int fd, std::string& sink) {
  char buf[65536];
  ssize_t n = ::read(fd, buf, sizeof buf);
  // An interrupted or empty read counts as still open, so the caller keeps the descriptor.
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  if (n <= 0) return false;
  sink.append(buf, static_cast<size_t>(n));
  return true;
}

}  // namespace

ServerProcess::ServerProcess(const std::filesystem::path& program,
                             const std::map<std::string, std::optional<std::string>>& env) {
  int in[2], out[2], err[2];
  // Close-on-exec keeps the original pipe ends out of the child; the dup2 copies on 0, 1 and 2
  // survive the exec.
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))
    throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);

  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    // Names listed in `env` are dropped here whether or not they have a value; the next loop adds
    // back those with one.
    if (!env.contains(entry.substr(0, entry.find('=')))) env_text.push_back(entry);
  }
  for (const auto& [name, value] : env) {
    if (value) env_text.push_back(name + "=" + *value);
  }
  std::vector<char*> envp;
  // These pointers refer into env_text, which must not change from here until the spawn.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string path = program.string();
  char* argv[] = {path.data(), nullptr};
  int rc = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, envp.data());
  // The parent must give up the child's ends, or its own open write ends would keep the outputs
  // from ever reaching end of stream.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  in_ = in[1];
  out_fd_ = out[0];
  err_fd_ = err[0];
  if (rc != 0) throw std::runtime_error("spawn " + path);
}

ServerProcess::~ServerProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  close_fd(in_);
  close_fd(out_fd_);
  close_fd(err_fd_);
}

void ServerProcess::write(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(in_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;  // the program stopped reading
    done += static_cast<size_t>(n);
  }
}

std::optional<std::string> ServerProcess::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    size_t feed = out_.find('\n', out_read_);
    if (feed != std::string::npos) {
      // With "ab\ncd" buffered and out_read_ at 0, feed is 2, the line is "ab\n" and out_read_
      // becomes 3; "cd" waits for its line feed.
      std::string line = out_.substr(out_read_, feed + 1 - out_read_);
      out_read_ = feed + 1;
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || out_fd_ < 0) return std::nullopt;
    // Standard error is read too, so a program that writes much there never
    // blocks on a full pipe while its reply is awaited.
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    // Timeouts and interruptions loop back, where the remaining time is computed afresh.
    if (::poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
    if (fds[0].revents && !drain(out_fd_, out_)) close_fd(out_fd_);
    if (fds[1].revents && !drain(err_fd_, err_)) close_fd(err_fd_);
  }
}

void ServerProcess::close_input() { close_fd(in_); }
void ServerProcess::close_output() { close_fd(out_fd_); }

int ServerProcess::finish() {
  close_input();
  return wait_for_exit();
}

int ServerProcess::wait_for_exit() {
  // Draining comes before waitpid because a child blocked on a full pipe would never exit. poll
  // ignores an entry whose descriptor is -1.
  while (out_fd_ >= 0 || err_fd_ >= 0) {
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
    if (fds[0].revents && !drain(out_fd_, out_)) close_fd(out_fd_);
    if (fds[1].revents && !drain(err_fd_, err_)) close_fd(err_fd_);
  }
  int status = 0;
  ::waitpid(pid_, &status, 0);
  // Keeps the destructor from signalling a process already reaped.
  pid_ = -1;
  // Death by SIGKILL (9) gives 137.
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

Exchange run_with_input(const std::filesystem::path& program, const std::string& input,
                        const std::map<std::string, std::optional<std::string>>& env) {
  ServerProcess server(program, env);
  // Written from a thread of its own, so a long input cannot stall against a
  // full output pipe.
  std::thread writer([&] {
    // Closing after the write gives the program its end of input.
    server.write(input);
    server.close_input();
  });
  Exchange result;
  result.exit_code = server.wait_for_exit();
  writer.join();
  result.output = server.output();
  result.error_output = server.error_output();
  return result;
}

}  // namespace tovu::testing
