#include "tensor/thread_pool.h"

#include <cblas.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/cpus.h"

namespace tovu::tensor {
namespace {

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// A worker spins this many rounds after a job before it sleeps, so that the
// next operation of a stream of them starts without a wake-up.
constexpr int kSpinRounds = 20000;

class Pool {
 public:
  Pool() { start(platform::available_cpus()); }
  ~Pool() { stop(); }

  // Read without the run lock, so that a task may ask.
  size_t size() const { return threads_.load(std::memory_order_relaxed); }

  void resize(size_t threads) {
    std::lock_guard<std::mutex> run(run_mutex_);
    stop();
    start(std::max<size_t>(threads, 1));
  }

  void run(size_t count, void (*task)(void*, size_t), void* context) {
    // A task of this thread's own run must not try the run lock again (a
    // mutex its owner locks twice is undefined behaviour), and tasks run here
    // alone do not hold it.
    std::unique_lock<std::mutex> run;
    if (!running_here_ && count > 1) run = std::unique_lock(run_mutex_, std::try_to_lock);
    if (run.owns_lock() && workers_.empty()) run.unlock();
    if (!run.owns_lock()) {
      for (size_t i = 0; i < count; ++i) task(context, i);
      return;
    }
    running_here_ = true;
    task_ = task;
    context_ = context;
    count_ = count;
    next_.store(0, std::memory_order_relaxed);
    done_.store(0, std::memory_order_relaxed);
    generation_.fetch_add(1, std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_seq_cst) > 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      wake_.notify_all();
    }
    work();
    running_here_ = false;
    // Every worker checks in for every job, so none can still be inside this
    // one when the next is published.
    for (int spins = 0; done_.load(std::memory_order_acquire) < workers_.size(); ++spins) {
      if (spins < kSpinRounds) {
        cpu_relax();
      } else {
        std::this_thread::yield();
      }
    }
  }

 private:
  void start(size_t threads) {
    stopping_.store(false);
    const uint64_t generation = generation_.load();
    for (size_t i = 1; i < threads; ++i) {
      // Without more threads the work runs on fewer.
      try {
        workers_.emplace_back([this, generation] { loop(generation); });
      } catch (const std::system_error&) {
        break;
      }
    }
    threads_.store(workers_.size() + 1, std::memory_order_relaxed);
  }

  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_.store(true);
      generation_.fetch_add(1, std::memory_order_seq_cst);
      wake_.notify_all();
    }
    for (std::thread& t : workers_) t.join();
    workers_.clear();
  }

  void work() {
    for (size_t i; (i = next_.fetch_add(1, std::memory_order_relaxed)) < count_;)
      task_(context_, i);
  }

  void loop(uint64_t seen) {
    while (true) {
      int spins = 0;
      while (generation_.load(std::memory_order_acquire) == seen && spins < kSpinRounds) {
        cpu_relax();
        ++spins;
      }
      if (generation_.load(std::memory_order_acquire) == seen) {
        std::unique_lock<std::mutex> lock(mutex_);
        sleepers_.fetch_add(1, std::memory_order_seq_cst);
        wake_.wait(lock, [&] { return generation_.load(std::memory_order_seq_cst) != seen; });
        sleepers_.fetch_sub(1, std::memory_order_relaxed);
      }
      seen = generation_.load(std::memory_order_acquire);
      if (stopping_.load()) return;
      work();
      done_.fetch_add(1, std::memory_order_release);
    }
  }

  static thread_local bool running_here_;
  std::mutex run_mutex_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::atomic<uint64_t> generation_{0};
  std::atomic<size_t> sleepers_{0};
  std::atomic<size_t> next_{0};
  std::atomic<size_t> done_{0};
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> threads_{1};
  void (*task_)(void*, size_t) = nullptr;
  void* context_ = nullptr;
  size_t count_ = 0;
  std::vector<std::thread> workers_;
};

thread_local bool Pool::running_here_ = false;

Pool& pool() {
  static Pool instance;
  return instance;
}

}  // namespace

void set_thread_count(size_t threads) {
  threads = std::max<size_t>(threads, 1);
  pool().resize(threads);
}

size_t thread_count() { return pool().size(); }

void parallel_for(size_t count, void (*task)(void*, size_t), void* context) {
  if (count == 0) return;
  pool().run(count, task, context);
}

void detail::blas_on_calling_thread() {
  static const bool once = [] {
    openblas_set_num_threads(1);
    return true;
  }();
  (void)once;
}

}  // namespace tovu::tensor
