#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tovu::desktop::worker {

// A few worker threads that run spawned tasks to their end, in the order
// spawned. The back-end's tasks (the model download, the update check) block
// on the network, so each simply holds a worker while it runs.
class TaskRuntime {
 public:
  explicit TaskRuntime(size_t workers);
  // Waits for the running and the queued tasks to finish.
  ~TaskRuntime();
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  // Queues `task`; nothing waits for it.
  void spawn(std::function<void()> task);

 private:
  void run_worker();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace tovu::desktop::worker
