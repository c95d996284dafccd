/*
 * Runs write_all on real pipes, once with a slow reader and once with none, and checks that the
 * signal state is left as it was.
 */
#include "platform/fd_write.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace tovu::platform {
namespace {

TEST(FdWrite, WritesEverythingThroughAFullPipe) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string big(1 << 20, 'x');  // larger than a pipe holds at once
  std::string got;
  // The reader needs its own thread: 1 MiB does not fit in the pipe, so write_all blocks until
  // someone drains it.
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  });
  EXPECT_TRUE(write_all(fds[1], big));
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(got, big);
}

TEST(FdWrite, AGoneReaderFailsWithoutASignal) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  EXPECT_FALSE(write_all(fds[1], "reply\n"));  // SIGPIPE would end the test program here
  ::close(fds[1]);
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
  sigset_t mask;
  // With a null new set this only reads the mask.
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  EXPECT_EQ(sigismember(&mask, SIGPIPE), 0);
}

}  // namespace
}  // namespace tovu::platform
