#include "platform/thread_name.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>

namespace tovu::platform {

void set_current_thread_name(std::string_view name) {
  std::string shortened(name.substr(0, 15));
  ::pthread_setname_np(::pthread_self(), shortened.c_str());
}

std::string current_thread_name() {
  if (::syscall(SYS_gettid) == ::getpid()) return "main";
  char name[32] = {};
  if (::pthread_getname_np(::pthread_self(), name, sizeof name) != 0) return "unnamed";
  // A new thread starts with the first thread's name; only a different one was
  // given to it.
  std::string inherited;
  std::getline(std::ifstream("/proc/self/comm"), inherited);
  if (name[0] == '\0' || inherited == name) return "unnamed";
  return name;
}

}  // namespace tovu::platform
