#include "tensor/thread_pool.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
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

// An idle worker looks for work this long before it sleeps, so that the next
// operation of a stream of them starts without a wake-up, but a worker with
// nothing to do soon leaves its core to whoever needs it.
constexpr auto kSpinTime = std::chrono::microseconds(50);
// Rounds of looking between two looks at the clock.
constexpr int kSpinRoundsPerClock = 64;

// One published call: its tasks, the next index to claim and who is inside.
// The state word holds the publication's generation (high 32 bits), whether
// threads may still join (kOpen) and how many have joined and not yet left.
struct alignas(64) Job {
  static constexpr uint64_t kOpen = uint64_t{1} << 31;
  static constexpr uint64_t kInside = kOpen - 1;

  std::atomic<uint64_t> state{0};
  std::atomic<size_t> next{0};
  std::atomic<size_t> count{0};
  // Held by the calling thread from publication until every joiner has left.
  std::atomic<bool> taken{false};
  void (*task)(void*, size_t) = nullptr;
  void* context = nullptr;
};

// Calls published at once: every thread that may call, nested calls
// included, with room to spare; a call finding none free runs on its own thread.
constexpr size_t kJobs = 32;

class Pool {
 public:
  Pool() { start(platform::available_cpus()); }
  ~Pool() { stop(); }

  // Read without any lock, so that a task may ask.
  size_t size() const { return threads_.load(std::memory_order_relaxed); }

  void resize(size_t threads) {
    std::lock_guard<std::mutex> one_resize(resize_mutex_);
    resizing_.store(true, std::memory_order_seq_cst);
    // Calls that started before the flag was seen finish first; later ones
    // run on their own threads until the new workers are there.
    while (calls_.load(std::memory_order_seq_cst) > 0) std::this_thread::yield();
    stop();
    start(std::max<size_t>(threads, 1));
    resizing_.store(false, std::memory_order_seq_cst);
  }

  void run(size_t count, void (*task)(void*, size_t), void* context) {
    Job* job = count > 1 ? publish(count, task, context) : nullptr;
    if (job == nullptr) {
      for (size_t i = 0; i < count; ++i) task(context, i);
      return;
    }
    work_on(*job);
    // Every index is claimed: no one joins any more, and the call returns
    // once those that joined have finished theirs. A worker that never got
    // to this call holds nobody up.
    job->state.fetch_and(~Job::kOpen, std::memory_order_seq_cst);
    auto finished = [job] {
      return (job->state.load(std::memory_order_seq_cst) & Job::kInside) == 0;
    };
    auto until = std::chrono::steady_clock::now() + kSpinTime;
    while (!finished()) {
      const uint64_t seen = epoch_.load(std::memory_order_seq_cst);
      if (help_any()) {
        until = std::chrono::steady_clock::now() + kSpinTime;
      } else if (std::chrono::steady_clock::now() < until) {
        for (int i = 0; i < kSpinRoundsPerClock; ++i) cpu_relax();
      } else {
        // Sleeps like an idle worker, woken by the last joiner leaving or
        // by a new call to help with.
        sleep_until([&] { return epoch_.load(std::memory_order_seq_cst) != seen || finished(); });
        until = std::chrono::steady_clock::now() + kSpinTime;
      }
    }
    job->taken.store(false, std::memory_order_release);
    calls_.fetch_sub(1, std::memory_order_seq_cst);
  }

 private:
  // A free job slot with the call published in it, or none when the pool has
  // no workers, is being resized or every slot is in use.
  Job* publish(size_t count, void (*task)(void*, size_t), void* context) {
    calls_.fetch_add(1, std::memory_order_seq_cst);
    if (resizing_.load(std::memory_order_seq_cst) || size() == 1) {
      calls_.fetch_sub(1, std::memory_order_seq_cst);
      return nullptr;
    }
    for (Job& job : jobs_) {
      bool expected = false;
      if (job.taken.load(std::memory_order_relaxed) ||
          !job.taken.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
        continue;
      }
      job.task = task;
      job.context = context;
      job.count.store(count, std::memory_order_relaxed);
      job.next.store(0, std::memory_order_relaxed);
      const uint64_t generation = (job.state.load(std::memory_order_relaxed) >> 32) + 1;
      job.state.store(generation << 32 | Job::kOpen, std::memory_order_release);
      epoch_.fetch_add(1, std::memory_order_seq_cst);
      wake_sleepers();
      return &job;
    }
    calls_.fetch_sub(1, std::memory_order_seq_cst);
    return nullptr;
  }

  // Claims and runs the job's tasks until none is left.
  static void work_on(Job& job) {
    const size_t count = job.count.load(std::memory_order_relaxed);
    for (size_t i; (i = job.next.fetch_add(1, std::memory_order_relaxed)) < count;) {
      job.task(job.context, i);
    }
  }

  // Joins an open job with tasks left, runs what it can claim of it and
  // leaves; false when there was none.
  bool help_any() {
    for (Job& job : jobs_) {
      uint64_t s = job.state.load(std::memory_order_acquire);
      while ((s & Job::kOpen) != 0 &&
             job.next.load(std::memory_order_relaxed) < job.count.load(std::memory_order_relaxed)) {
        if (!job.state.compare_exchange_weak(s, s + 1, std::memory_order_acquire)) continue;
        work_on(job);
        const uint64_t before = job.state.fetch_sub(1, std::memory_order_seq_cst);
        // The last to leave a closed job may have a sleeping caller to wake.
        if ((before & Job::kInside) == 1 && (before & Job::kOpen) == 0) wake_sleepers();
        return true;
      }
    }
    return false;
  }

  void wake_sleepers() {
    if (sleepers_.load(std::memory_order_seq_cst) > 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      wake_.notify_all();
    }
  }

  // Sleeps until `ready` holds. Whoever makes it hold changes an atomic
  // (sequentially consistent) and then calls wake_sleepers, so that either
  // this thread sees the change or the waker sees it sleeping.
  template <typename Ready>
  void sleep_until(Ready ready) {
    std::unique_lock<std::mutex> lock(mutex_);
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    wake_.wait(lock, [&] { return ready() || stopping_.load(); });
    sleepers_.fetch_sub(1, std::memory_order_relaxed);
  }

  void start(size_t threads) {
    stopping_.store(false);
    for (size_t i = 1; i < threads; ++i) {
      // Without more threads the work runs on fewer.
      try {
        workers_.emplace_back([this] { loop(); });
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
      epoch_.fetch_add(1, std::memory_order_seq_cst);
      wake_.notify_all();
    }
    for (std::thread& t : workers_) t.join();
    workers_.clear();
  }

  void loop() {
    while (!stopping_.load(std::memory_order_acquire)) {
      const uint64_t seen = epoch_.load(std::memory_order_seq_cst);
      if (help_any()) continue;
      if (spin_until_news(seen)) continue;
      // A job published before `seen` was read was visible to help_any; a
      // later one raises the epoch.
      sleep_until([&] { return epoch_.load(std::memory_order_seq_cst) != seen; });
    }
  }

  // Spins until a job is published after `seen` (true) or the spin time is over.
  bool spin_until_news(uint64_t seen) const {
    const auto until = std::chrono::steady_clock::now() + kSpinTime;
    while (true) {
      for (int i = 0; i < kSpinRoundsPerClock; ++i) {
        if (epoch_.load(std::memory_order_acquire) != seen) return true;
        cpu_relax();
      }
      if (std::chrono::steady_clock::now() >= until) return false;
    }
  }

  std::array<Job, kJobs> jobs_;
  std::mutex resize_mutex_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::atomic<uint64_t> epoch_{0};
  std::atomic<size_t> sleepers_{0};
  std::atomic<size_t> calls_{0};
  std::atomic<bool> resizing_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> threads_{1};
  std::vector<std::thread> workers_;
};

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

}  // namespace tovu::tensor
