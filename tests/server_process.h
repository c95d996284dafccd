#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace tovu::testing {

// A program started with pipes on its standard input, output and error, as an
// assistant starts a console server.
class ServerProcess {
 public:
  // `env` entries replace or (with no value) remove variables of this process's
  // environment.
  explicit ServerProcess(const std::filesystem::path& program,
                         const std::map<std::string, std::optional<std::string>>& env = {});
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  void write(const std::string& bytes);
  // The next line of standard output with its line feed, or none when nothing
  // came within the time.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);
  void close_input();
  void close_output();
  // Closes the input, reads both outputs to their end and returns the exit code
  // (128 + the signal for a killed program).
  int finish();
  // The same without closing the input.
  int wait_for_exit();

  const std::string& output() const { return out_; }
  const std::string& error_output() const { return err_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_fd_ = -1, err_fd_ = -1;
  std::string out_, err_;
  size_t out_read_ = 0;  // bytes of out_ already handed out by read_line
};

// Runs the program with `input` on its standard input and returns the exit code;
// `output` and `error_output` then hold everything it wrote.
struct Exchange {
  int exit_code = 0;
  std::string output;
  std::string error_output;
};
Exchange run_with_input(const std::filesystem::path& program, const std::string& input,
                        const std::map<std::string, std::optional<std::string>>& env = {});

}  // namespace tovu::testing
