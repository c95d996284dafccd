#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace tovu::desktop::shell::testing {

// A program started by a test, stopped and reaped when the test ends.
class Child {
 public:
  // Starts `argv` with the test's environment plus `env` ("NAME=value"
  // entries); output goes to `log` when it is not empty.
  Child(std::vector<std::string> argv, const std::vector<std::string>& env = {},
        const std::string& log = "");
  ~Child();
  Child(const Child&) = delete;

  // Waits up to `limit` for the program to end; its exit status, or -1 when it
  // is still running.
  int wait_for_exit(std::chrono::milliseconds limit);
  bool running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// A private X server on a display number it picks itself, for the time of a
// test.
class XvfbDisplay {
 public:
  XvfbDisplay();
  ~XvfbDisplay();
  // ":N", or empty when the server did not start.
  const std::string& name() const { return name_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

}  // namespace tovu::desktop::shell::testing
