#pragma once

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace tovu::testing {

// Runs `check` in a child process whose affinity mask holds only the first
// `count` CPUs of this process's mask; true when the mask could be set and
// `check` returned true there.
inline bool in_child_with_cpus(int count, const std::function<bool()>& check) {
  cpu_set_t mine;
  if (sched_getaffinity(0, sizeof mine, &mine) != 0 || CPU_COUNT(&mine) < count) return false;
  cpu_set_t narrow;
  CPU_ZERO(&narrow);
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < count; ++cpu) {
    if (CPU_ISSET(cpu, &mine)) CPU_SET(cpu, &narrow), ++taken;
  }
  const pid_t child = fork();
  if (child == 0) {
    bool ok = sched_setaffinity(0, sizeof narrow, &narrow) == 0 && check();
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

}  // namespace tovu::testing
