#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/result.h"

namespace tovu::platform {

struct ProcessOutput {
  // The exit code; a child ended by a signal reports 128 + the signal number.
  int exit_code = 0;
  std::string standard_output;
  std::string standard_error;
};

// Runs a program with exactly these arguments (no shell), standard input the
// null device, inheriting the environment and current folder; drains standard
// output and standard error together and waits for the child without a time
// limit. The child is killed if the calling thread ends first (the program
// killed, for one), so it never runs on alone. Fails with the errno of a child
// that could not be started.
Result<ProcessOutput, int> run_process(const std::filesystem::path& program,
                                       const std::vector<std::string>& args);

}  // namespace tovu::platform
