#include "tensor/thread_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "tensor/linalg.h"
#include "tensor/test_reference.h"

namespace tovu::tensor {
namespace {

using namespace test;

// Lets `parties` threads wait for each other; a party that has waited
// `patience` without meeting all the others gives up.
class Rendezvous {
 public:
  explicit Rendezvous(int parties) : parties_(parties) {}

  bool arrive(std::chrono::seconds patience) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (++arrived_ == parties_) changed_.notify_all();
    return changed_.wait_for(lock, patience, [&] { return arrived_ >= parties_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  const int parties_;
  int arrived_ = 0;
};

TEST(ThreadPool, CallsFromTwoThreadsShareTheWorkersAtTheSameTime) {
  // Two callers and two workers: every task of both calls must be running at
  // once, so neither call may wait for the other or run alone on its caller.
  const size_t before = thread_count();
  set_thread_count(3);
  Rendezvous all(4);
  std::atomic<int> met{0};
  auto call = [&] {
    parallel_for(2, [&](size_t) {
      if (all.arrive(std::chrono::seconds(20))) met++;
    });
  };
  std::thread other(call);
  call();
  other.join();
  EXPECT_EQ(met, 4);
  set_thread_count(before);
}

TEST(ThreadPool, ProductsAreTheSameWhicheverThreadsComputeThem) {
  // Products large enough to be spread over the pool, computed while another
  // thread keeps the workers busy with its own, give the bits of one thread.
  const size_t before = thread_count();
  const Tensor w = must(to_dtype(random_tensor({700, 384}, 40), DType::BF16));
  const Tensor rows[] = {random_tensor({1, 384}, 41), random_tensor({8, 384}, 42)};
  set_thread_count(1);
  std::vector<std::vector<float>> expected;
  for (const Tensor& x : rows) expected.push_back(must(to_flat_vec<float>(must(linear(x, w)))));
  for (size_t threads : {2, 3, 5}) {
    set_thread_count(threads);
    std::atomic<bool> stop{false};
    std::thread busy([&] {
      while (!stop) EXPECT_TRUE(linear(rows[1], w));
    });
    for (int round = 0; round < 20; ++round) {
      for (size_t i = 0; i < std::size(rows); ++i) {
        ASSERT_EQ(must(to_flat_vec<float>(must(linear(rows[i], w)))), expected[i])
            << threads << " threads, input " << i;
      }
    }
    stop = true;
    busy.join();
  }
  set_thread_count(before);
}

}  // namespace
}  // namespace tovu::tensor
