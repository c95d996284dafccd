/*
 * Checks what each end of the job channel reports when the other goes away, and how the worker
 * slot reacts to it. The slot test uses spawn functions that merely keep or drop the receiving
 * end, so it needs no worker thread and runs no job.
 */
#include "desktop/worker/job_channel.h"

#include <gtest/gtest.h>

#include <thread>

#include "desktop/worker/job_worker_slot.h"

namespace tovu::desktop::worker {
namespace {

JobRequest job(uint64_t id) { return {"in.mp4", "es", "alba", id, false}; }

TEST(JobChannel, DeliversInOrderAndTellsWhenEitherEndIsGone) {
  auto [sender, receiver] = make_job_channel();
  std::optional<JobSender> second(sender);
  EXPECT_FALSE(sender.send_or_return(job(1)));
  EXPECT_FALSE(second->send_or_return(job(2)));
  // Losing one of two senders must not end the channel: both queued requests and the later one
  // sent through a copy of `sender` still arrive.
  second.reset();
  EXPECT_EQ(receiver.receive()->id, 1u);
  EXPECT_EQ(receiver.receive()->id, 2u);
  // The receive below may begin before this thread sends, and then has to wait instead of
  // reporting the end.
  std::thread late([s = sender]() mutable { s.send(job(3)); });
  EXPECT_EQ(receiver.receive()->id, 3u);
  late.join();
  { JobReceiver gone = std::move(receiver); }
  auto back = sender.send_or_return(job(4));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->id, 4u);
}

TEST(JobChannel, ReceivingEndsWhenEverySenderIsGone) {
  std::optional<JobReceiver> receiver;
  {
    auto [sender, r] = make_job_channel();
    // The receiver alone leaves this scope; the sender is destroyed with job 1 still queued.
    receiver.emplace(std::move(r));
    EXPECT_FALSE(sender.send_or_return(job(1)));
  }
  EXPECT_EQ(receiver->receive()->id, 1u);
  EXPECT_FALSE(receiver->receive());
}

TEST(JobWorkerSlot, StartsAWorkerWithTheFirstJobAndAgainOnceItHasEnded) {
  JobWorkerSlot slot;
  std::vector<JobReceiver> workers;
  auto spawn = [&](JobReceiver r) { workers.push_back(std::move(r)); };
  ASSERT_TRUE(slot.submit(job(1), spawn).ok());
  ASSERT_TRUE(slot.submit(job(2), spawn).ok());
  ASSERT_EQ(workers.size(), 1u);
  EXPECT_EQ(workers[0].receive()->id, 1u);
  EXPECT_EQ(workers[0].receive()->id, 2u);

  workers.clear();  // the worker has ended
  ASSERT_TRUE(slot.submit(job(3), spawn).ok());
  ASSERT_EQ(workers.size(), 1u);
  EXPECT_EQ(workers[0].receive()->id, 3u);

  // A worker that is gone at once: one attempt, then the error.
  workers.clear();
  int spawned = 0;
  // The receiver is a by-value parameter, destroyed when the call returns, so the slot's first
  // send to it comes back.
  auto dies = [&](JobReceiver) { ++spawned; };
  auto r = slot.submit(job(4), dies);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().chain_text(), "worker did not start");
  EXPECT_EQ(spawned, 1);
  EXPECT_FALSE(slot.has_worker());
}

}  // namespace
}  // namespace tovu::desktop::worker
