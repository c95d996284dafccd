/*
 * Starts helper programs for tests with fork and exec, and ends them again. Child runs a given
 * command in an adjusted environment, while XvfbDisplay starts an X server and learns its display
 * number through a pipe. Both keep the process id in `pid_`, and their destructors pass it to
 * stop().
 */
#include "desktop/shell/test_display.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace tovu::desktop::shell::testing {

namespace {

// The pointers lead into `texts`, which must stay alive and unchanged while they are used. The
// closing null is how exec finds the end.
std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

void stop(pid_t pid) {
  // kill() takes 0 and -1 as whole groups of processes, so an id that names no child must stop
  // here.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  // 50 rounds of 100 ms give the program about 5 seconds to end by itself before it is killed.
  for (int i = 0; i < 50; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace

Child::Child(std::vector<std::string> argv, const std::vector<std::string>& env,
             const std::string& log) {
  // The test's environment, with the entries of `env` in place of any of the
  // same name.
  auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=') + 1); };
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    bool replaced = false;
    for (const auto& mine : env) replaced = replaced || name_of(mine) == name_of(entry);
    if (!replaced) environment.emplace_back(entry);
  }
  environment.insert(environment.end(), env.begin(), env.end());
  // Both arrays are built before the fork, as allocating in the child could hang on a lock that
  // another thread held.
  auto args = c_strings(argv);
  auto envp = c_strings(environment);
  pid_ = ::fork();
  if (pid_ == 0) {
    if (!log.empty()) {
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
    }
    ::execvpe(args[0], args.data(), envp.data());
    ::_exit(127);
  }
}

Child::~Child() { stop(pid_); }

int Child::wait_for_exit(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (pid_ > 0) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // The id is given up once reaped, so the destructor cannot signal a later process that
      // reuses it.
      pid_ = -1;
      // A program ended by a signal gives 128 plus its number, so SIGTERM (15) gives 143.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() > end) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return -1;
}

XvfbDisplay::XvfbDisplay() {
  int fds[2];
  if (::pipe(fds) != 0) return;
  const pid_t test = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    // A test that dies leaves no server behind.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the test died before prctl took effect, no signal would come; the changed parent id shows
    // that case.
    if (::getppid() != test) ::_exit(1);
    ::close(fds[0]);
    // Its output must not hold the test's pipes open after the test.
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    const std::string fd = std::to_string(fds[1]);
    ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x800x24", "-nolisten",
             "tcp", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  // The server writes its display number once it accepts clients.
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  // The 30 seconds apply to each wait for a byte, not to the whole number.
  while (::poll(&p, 1, 30000) > 0) {
    char c;
    // A server that ends early closes the last write end, so the read returns 0 and ends the loop.
    if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
    number += c;
  }
  ::close(fds[0]);
  if (!number.empty()) name_ = ":" + number;
}

XvfbDisplay::~XvfbDisplay() { stop(pid_); }

}  // namespace tovu::desktop::shell::testing
