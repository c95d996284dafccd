#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace tovu::platform {
namespace {

struct Pipe {
  int fd[2] = {-1, -1};
  ~Pipe() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
  void close_end(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    fd[i] = -1;
  }
};

// Puts `fd` at descriptor `target` in a starting child, open across its exec.
bool place_fd(int fd, int target) {
  if (fd == target) return ::fcntl(target, F_SETFD, 0) == 0;
  return ::dup2(fd, target) == target;
}

// Tells the parent why the child could not become the program, and ends it.
[[noreturn]] void fail_start(int report) {
  const int code = errno;
  (void)!::write(report, &code, sizeof code);
  ::_exit(127);
}

struct Child {
  pid_t pid;
};

// Starts argv[0] with standard input the null device and standard output and
// error on the given descriptors. The child is killed when the thread that
// started it ends, so no child outlives a killed program (an ffmpeg blocked on
// its input would otherwise run on for good). Fails with the errno of a child
// that could not be started.
Result<Child, int> start_child(const std::vector<char*>& argv, int out, int err) {
  // A program path without a folder is looked up on PATH, as a shell would.
  const bool search = std::strchr(argv[0], '/') == nullptr;
  Pipe report;
  if (::pipe2(report.fd, O_CLOEXEC) != 0) return errno;
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return errno;
  if (pid == 0) {
    // Only async-signal-safe calls from here on: other threads of the parent
    // may have held locks at the fork. A parent that died before the request
    // took hold would send no signal.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null < 0 || !place_fd(null, 0) || !place_fd(out, 1) || !place_fd(err, 2))
      fail_start(report.fd[1]);
    if (search) {
      ::execvpe(argv[0], argv.data(), environ);
    } else {
      ::execve(argv[0], argv.data(), environ);
    }
    fail_start(report.fd[1]);
  }
  // The report pipe closes at the child's exec; a child that could not start
  // sends its errno first.
  report.close_end(1);
  int code = 0;
  ssize_t n;
  while ((n = ::read(report.fd[0], &code, sizeof code)) < 0 && errno == EINTR) {
  }
  if (n != static_cast<ssize_t>(sizeof code)) return Child{pid};
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return code;
}

}  // namespace

Result<ProcessOutput, int> run_process(const std::filesystem::path& program,
                                       const std::vector<std::string>& args) {
  Pipe out, err;
  if (::pipe2(out.fd, O_CLOEXEC) != 0 || ::pipe2(err.fd, O_CLOEXEC) != 0) return errno;

  std::vector<std::string> argv_text;
  argv_text.reserve(args.size() + 1);
  argv_text.push_back(program.string());
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  TOVU_ASSIGN(const Child child, start_child(argv, out.fd[1], err.fd[1]));
  out.close_end(1);
  err.close_end(1);

  ProcessOutput result;
  pollfd fds[2] = {{out.fd[0], POLLIN, 0}, {err.fd[0], POLLIN, 0}};
  Pipe* pipes[2] = {&out, &err};
  std::string* sinks[2] = {&result.standard_output, &result.standard_error};
  int open_count = 2;
  char buf[65536];
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        // A pipe we no longer read must not stay open: a child writing into a
        // full one would block, and the wait below would never end.
        pipes[i]->close_end(0);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  out.close_end(0);
  err.close_end(0);

  int status = 0;
  while (::waitpid(child.pid, &status, 0) < 0) {
    if (errno != EINTR) return errno;
  }
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace tovu::platform
