// A program that runs telemetry as the desktop application does, with little
// memory to spare, and must end normally.
//
//   memory_child <configuration folder> <queue|event>
//
// queue: the folder holds a large queue file; memory is limited before
//        telemetry starts.
// event: one event is so large that uploading or queueing it needs more
//        memory than is left, so the telemetry thread runs out.
//
// Exits 0 once the telemetry thread has ended.

#include <malloc.h>
#include <sys/resource.h>

#include <fstream>
#include <string>

#include "telemetry/telemetry.h"

namespace {

constexpr size_t kSpareBytes = size_t{64} << 20;

// The process's private writable memory, which the data limit counts.
size_t data_bytes() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmData:") {
      size_t kilobytes = 0;
      status >> kilobytes;
      return kilobytes << 10;
    }
  }
  return 0;
}

void leave_little_memory() {
  rlimit limit{data_bytes() + kSpareBytes, data_bytes() + kSpareBytes};
  setrlimit(RLIMIT_DATA, &limit);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  // One allocator arena, so that what the limit leaves does not depend on how
  // many threads have run.
  mallopt(M_ARENA_MAX, 1);
  using namespace tovu::telemetry;
  const std::string mode = argv[2];
  if (mode == "queue") leave_little_memory();
  TelemetryHandle handle = start_telemetry(argv[1], "0.7.0", true);
  if (mode == "event") {
    Event huge = telemetry_event(handle, std::string(2 * kSpareBytes, 'x'));
    leave_little_memory();
    handle.sender.send(std::move(huge));
    // The twentieth event makes the thread build an upload.
    for (int i = 0; i < 19; ++i) telemetry_track(handle, "tovu_run");
  }
  telemetry_shutdown(handle);
  return handle.sender.wait_receiver_gone(std::chrono::seconds(60)) ? 0 : 1;
}
