// SPDX-License-Identifier: Apache-2.0
#include "console/output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>

namespace {

// Waits, a few seconds at most, until the pipe whose read end is `readFd` holds `capacity` bytes.
void waitUntilFull(int readFd, int capacity) {
  auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (int held = 0; held < capacity && std::chrono::steady_clock::now() < giveUp;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(::ioctl(readFd, FIONREAD, &held), 0);
  }
}

// A report written into a non-blocking pipe whose reader falls behind: the writer finds the pipe
// full and must wait for room instead of dropping the rest.
TEST(WriteAll, WaitsWhileANonBlockingPipeIsFull) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
  int capacity = ::fcntl(fds[1], F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  std::string text;
  for (size_t i = 0; text.size() < 4 * static_cast<size_t>(capacity) + 123; ++i) {
    text += "line " + std::to_string(i) + "\n";
  }
  std::thread writer([&] {
    writeAll(fds[1], text);
    ::close(fds[1]);
  });
  // The reader starts only once the pipe is full, so the writer has met EAGAIN.
  waitUntilFull(fds[0], capacity);
  ASSERT_EQ(::fcntl(fds[0], F_SETFL, 0), 0);  // the read end blocks; only the write end is shared
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GT(n, 0) << "read: " << std::strerror(errno);
    got.append(buf, static_cast<size_t>(n));
  }
  writer.join();
  ::close(fds[0]);
  EXPECT_EQ(got.size(), text.size());
  EXPECT_TRUE(got == text) << "the text arrived changed";
}

// A reader that goes away while the writer waits ends the wait: the write that follows fails
// (with SIGPIPE ignored here, with EPIPE) and the rest is dropped, as for any failed write.
TEST(WriteAll, AReaderThatLeavesEndsTheWait) {
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
  int capacity = ::fcntl(fds[1], F_GETPIPE_SZ);
  // Shared with the writer, which may outlive the test if it never returns.
  auto text = std::make_shared<std::string>(2 * static_cast<size_t>(capacity), 'x');
  auto done = std::make_shared<std::promise<void>>();
  auto written = done->get_future();
  std::thread writer([text, done, fd = fds[1]] {
    writeAll(fd, *text);
    done->set_value();
  });
  waitUntilFull(fds[0], capacity);
  ::close(fds[0]);
  bool ended = written.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (ended) {
    writer.join();
    ::close(fds[1]);
  } else {
    writer.detach();  // stuck for good: leave it, and its descriptor, to the end of the process
  }
  ::sigaction(SIGPIPE, &old, nullptr);
  EXPECT_TRUE(ended) << "the writer still waits on a pipe that nobody reads";
}

}  // namespace
