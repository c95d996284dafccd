#include "platform/cpus.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace tovu::platform {

unsigned available_cpus() {
  // The mask is sized for the kernel's CPU count, which may exceed the
  // default set's 1024 on large machines.
  for (int size = 1024; size <= (1 << 20); size *= 2) {
    cpu_set_t* set = CPU_ALLOC(size);
    if (set == nullptr) break;
    const size_t bytes = CPU_ALLOC_SIZE(size);
    const int got = sched_getaffinity(0, bytes, set);
    const int count = got == 0 ? CPU_COUNT_S(bytes, set) : 0;
    CPU_FREE(set);
    if (got == 0) return static_cast<unsigned>(std::max(count, 1));
    if (errno != EINVAL) break;
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace tovu::platform
