// SPDX-License-Identifier: Apache-2.0
#include "context/context.h"

#include <gtest/gtest.h>

#include <climits>
#include <future>
#include <thread>

using namespace std::chrono_literals;

// Exercises Context together with ManualClock, so deadlines pass when a test advances the clock
// and not through real delay. Each context is asked through its public calls whether it is done,
// why, and how much time is left, before and after the clock moves or a cancel. Two tests add a
// second thread, one for a wake-up and one for a cancel; both bound their wait by real time, so a
// fault fails the test instead of hanging it.
TEST(Context, DeadlineFollowsTheClock) {
  ManualClock clock;
  Context ctx = Context::withTimeout(3600s, clock);
  EXPECT_FALSE(ctx.done());
  EXPECT_EQ(ctx.remaining(), std::chrono::nanoseconds(3600s));
  clock.advance(3600s - 1ns);
  EXPECT_FALSE(ctx.done());
  // One nanosecond is left, which rounds up to 1 ms; rounding down would give 0 and make poll()
  // return at once.
  EXPECT_EQ(ctx.pollTimeoutMs(), 1);
  clock.advance(1ns);
  EXPECT_TRUE(ctx.done());
  EXPECT_TRUE(ctx.err().is(ErrorKind::kDeadlineExceeded));
  EXPECT_EQ(ctx.pollTimeoutMs(), 0);
}

TEST(Context, CancelReachesEveryCopy) {
  Context ctx = Context::background();
  Context copy = ctx;
  EXPECT_FALSE(copy.done());
  EXPECT_EQ(copy.remaining(), std::nullopt);
  EXPECT_EQ(copy.pollTimeoutMs(), -1);
  ctx.cancel();
  EXPECT_TRUE(copy.done());
  EXPECT_EQ(copy.err().message(), "context canceled");
}

TEST(Context, ManualClockWakesAWaitWhenAdvancedToItsDeadline) {
  ManualClock clock;
  std::mutex mu;
  std::condition_variable cv;
  const Clock::TimePoint deadline = clock.now() + 10s;
  std::promise<Clock::TimePoint> wokeAt;
  std::thread waiter([&] {
    std::unique_lock lock(mu);
    while (clock.now() < deadline) clock.waitUntil(cv, lock, deadline);
    wokeAt.set_value(clock.now());
  });
  clock.advance(10s - 1ns);
  // The waiter may not have started yet. It then finds the clock at the deadline and skips the
  // wait, so the test holds under either order.
  clock.advance(1ns);
  auto woke = wokeAt.get_future();
  bool ready = woke.wait_for(10s) == std::future_status::ready;
  if (!ready) cv.notify_all();  // a lost wake-up: release the waiter, which is past its deadline
  waiter.join();
  ASSERT_TRUE(ready) << "the advance that reached the deadline did not wake the wait";
  EXPECT_EQ(woke.get(), deadline);
}

// Any thread may end a context while another asks whether it is done.
TEST(Context, CancelFromAnotherThread) {
  Context ctx = Context::background();
  std::thread canceler([copy = ctx] { copy.cancel(); });
  auto giveUp = std::chrono::steady_clock::now() + 10s;
  while (!ctx.done() && std::chrono::steady_clock::now() < giveUp) std::this_thread::yield();
  canceler.join();
  EXPECT_TRUE(ctx.done());
  EXPECT_TRUE(ctx.err().is(ErrorKind::kCanceled));
}

// Deadlines near either end of the clock's range are held to it instead of overflowing.
TEST(Context, DeadlinesAtTheEndsOfTheClock) {
  using TimePoint = Clock::TimePoint;
  using std::chrono::nanoseconds;
  struct Case {
    const char* name;
    TimePoint start;
    nanoseconds timeout;
    nanoseconds wantRemaining;
    nanoseconds advance;
    bool wantDoneAfter;
    nanoseconds wantRemainingAfter;
    int wantPollMsAfter;
  };
  // In the second case 2h from one hour before the end overflows, so the deadline becomes the last
  // instant and 3600s remain. In the last, the deadline is held to the first instant, 1s before
  // the start, so the time left is -1s, reported as 0.
  const Case cases[] = {
      {"a deadline at the clock's last instant", TimePoint::max() - 1h, 3600s, 3600s, 3600s, true,
       0ns, 0},
      {"a deadline past the clock's end is its last instant", TimePoint::max() - 1h, 2h, 3600s,
       3600s - 1ns, false, 1ns, 1},
      {"the longest timeout", TimePoint(1h), nanoseconds::max(), nanoseconds::max() - 1h, 1h, false,
       nanoseconds::max() - 2h, INT_MAX},
      {"a deadline before the clock's start", TimePoint::min() + 1s, -1h, 0ns, nanoseconds::max(),
       true, 0ns, 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ManualClock clock(tc.start);
    Context ctx = Context::withTimeout(tc.timeout, clock);
    EXPECT_EQ(ctx.remaining(), tc.wantRemaining);
    clock.advance(tc.advance);
    EXPECT_EQ(ctx.done(), tc.wantDoneAfter);
    EXPECT_EQ(ctx.remaining(), tc.wantRemainingAfter);
    EXPECT_EQ(ctx.pollTimeoutMs(), tc.wantPollMsAfter);
  }
}
